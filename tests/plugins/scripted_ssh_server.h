// An SSH server written with libssh that behaves as a hostile or broken
// server would, which OpenSSH cannot be made to do: it drops the connection
// during the login, or opens channels of every type towards the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sshtest {

class scripted_ssh_server {
public:
  enum class script {
    // Key exchange, then the connection ends at the first login request.
    drop_at_login,
    // Any login succeeds and the forward is granted; then the server opens
    // channels of other types, and finally one forwarded connection that
    // asks for `request_path`.
    open_other_channels,
  };

  // Listens on 127.0.0.1 at a port of its own; the host key goes in `folder`.
  scripted_ssh_server(const std::string& folder, script what, std::string request_path = "/");
  ~scripted_ssh_server();
  scripted_ssh_server(const scripted_ssh_server&) = delete;
  scripted_ssh_server& operator=(const scripted_ssh_server&) = delete;

  unsigned short port() const { return port_; }

  // Waits until the script has run to its end.
  bool wait_done(std::chrono::milliseconds timeout);

  // open_other_channels: how each channel type was answered, counted by
  // "refused", "accepted" or "unanswered"; and what came back through the
  // forwarded connection.
  std::map<std::string, std::map<std::string, int>> answers() const;
  std::string forwarded_answer() const;
  // Where the script stopped, when it did not run to its end.
  std::string failure() const;

private:
  void serve(script what);
  void run_script(script what, int fd);

  std::string folder_;
  std::string request_path_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::map<std::string, std::map<std::string, int>> answers_;
  std::string forwarded_answer_;
  std::string failure_;
  std::thread thread_;
};

} // namespace sshtest
