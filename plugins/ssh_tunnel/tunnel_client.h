// One tunnel client: an SSH session to the user's server that asks for a
// remote forward and bridges every forwarded connection to the local web server.
#pragma once

#include "plugins/ssh_tunnel/socket_util.h"
#include "plugins/ssh_tunnel/tunnel_settings.h"
#include "proxy/proxy_client_plugin.h"

#include <libssh/libssh.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fendrel_tunnel {

class tunnel_client {
public:
  // Reads everything it needs (account, local port, tunnel.json); never
  // touches the network. Faults found here are reported by run().
  tunnel_client(const void* reserved, const char* username, const char* password,
                proxy_success_callback on_success, proxy_failed_callback on_failed);
  ~tunnel_client();
  tunnel_client(const tunnel_client&) = delete;
  tunnel_client& operator=(const tunnel_client&) = delete;

  // Connects, forwards and bridges until stopped or disconnected; the exit
  // code (also in "error.code"): 0 stopped, -1 lost or unreachable (worth a
  // restart), positive when the user must change something first.
  int run();
  // Any thread: the run ends soon after, whatever it is doing.
  void stop();
  // The pause before the next client; ends early on stop().
  void sleep();

  // The value of a configuration name, or null for names it does not know.
  // The text stays valid until the next get_config of the same name.
  const char* get_config(const char* name);
  const char* last_info();

private:
  struct outcome {
    int code = 0;
    std::string message;
  };

  outcome run_session();
  outcome open_session(ssh_session session, int fd);
  outcome check_host_key(ssh_session session);
  outcome authenticate(ssh_session session);
  outcome request_forward(ssh_session session);
  outcome bridge(ssh_session session);

  // Calls `step` until it answers something other than `again`, waiting for
  // the session's socket in between; `result` gets its last answer.
  template <class Step>
  net_result drive(ssh_session session, Step step, int again, steady::time_point deadline,
                   int& result);
  outcome interrupted(net_result why, const std::string& what) const;

  // Channels the server opens: forwarded connections are taken, every other
  // type is refused at once instead of waiting in libssh's queue.
  static int on_message(ssh_session session, ssh_message message, void* self);
  void drop_arrived();

  void set_value(std::string& field, const std::string& value);
  void report_warning(const std::string& text);
  void start_probe(const std::string& host, int port);
  void finish_probe();

  // Fixed at construction.
  std::string account_text_;
  std::string password_;
  std::optional<ssh_account> account_;
  int local_port_ = 0;
  std::string local_host_ = "127.0.0.1";
  sockaddr_storage local_address_{};
  socklen_t local_address_length_ = 0;
  // The web server's loopback port for forwarded connections, each led by a
  // PROXY header naming its visitor; 0: bridge to the share's own port.
  int proxied_port_ = 0;
  tunnel_options options_;
  outcome init_fault_;
  std::string known_hosts_;
  std::string ssh_dir_;
  proxy_success_callback on_success_;
  proxy_failed_callback on_failed_;

  stop_signal stop_;

  // The reachability check of the external address, on its own thread;
  // stop() reaches its signal through the mutex.
  std::mutex probe_mutex_;
  std::unique_ptr<stop_signal> probe_stop_;
  std::thread probe_;
  std::atomic<int> probe_state_{0};

  // Session thread only (the message callback runs inside libssh calls).
  bool forwarding_ = false;
  std::string probed_url_;
  std::size_t bridge_count_ = 0;
  // A forwarded connection taken but not yet bridged, with the visitor's
  // address as the SSH server reported it.
  struct arrival {
    ssh_channel channel;
    std::string origin;
    int origin_port;
  };
  std::vector<arrival> arrived_;

  // What get_config and last_info answer.
  std::mutex values_mutex_;
  std::string error_code_ = "0";
  std::string error_msg_;
  std::string last_info_;
  std::string remote_url_;
  std::string reachable_;
  std::map<std::string, std::string> answers_;
};

} // namespace fendrel_tunnel
