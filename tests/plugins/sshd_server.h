// A private OpenSSH server on a loopback port for the tunnel plugin tests:
// its own config, host key and authorized_keys in a test folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sshtest {

// Runs a program to its end with standard output and error in `log` (or
// discarded); its exit status, -1 when it could not run.
int run_program(const std::vector<std::string>& argv, const std::string& log = "");

// Starts a program that runs beside the test; its pid, -1 when it could not start.
pid_t start_program(const std::vector<std::string>& argv, const std::string& log = "");
// Kills a program started by start_program and waits for it.
void end_program(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// `size` bytes of every value in a fixed order, so a shifted or dropped
// block shows when they come back.
std::string patterned_bytes(std::size_t size);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text, unsigned mode = 0600);

// The current user's name, as the account to log in with.
std::string user_name();

struct sshd_options {
  std::string gateway_ports = "clientspecified";
  std::string allow_tcp_forwarding = "remote";
  // Non-empty: password logins checked against this crypt(3) hash through a
  // private /etc/shadow (root only).
  std::string password_hash;
};

class sshd_server {
public:
  // Keeps its files in `folder`; makes a host key when there is none yet.
  sshd_server(const std::string& folder, unsigned short port);
  ~sshd_server();
  sshd_server(const sshd_server&) = delete;
  sshd_server& operator=(const sshd_server&) = delete;

  // Starts sshd and waits until it takes connections; false when it did not.
  bool start(const sshd_options& options = {});
  // Ends sshd and every session process it forked: their tunnels drop at once.
  void kill_all();
  // A new host key for the next start.
  void replace_host_key();
  void authorize(const std::string& public_key_file);

  unsigned short port() const { return port_; }
  std::string log() const;

private:
  std::string folder_;
  unsigned short port_;
  pid_t pid_ = -1;
};

// A loopback listener that takes connections and never says a word, like a
// server hanging before its greeting. `close_at_once`: it hangs up instead.
class silent_listener {
public:
  explicit silent_listener(bool close_at_once);
  ~silent_listener();
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;
  unsigned short port() const { return port_; }

private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> done_{false};
  std::thread closer_;
};

} // namespace sshtest
