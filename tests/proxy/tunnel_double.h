// A stand-in for the tunnel service on loopback: serves the plugin, the page
// script, their signatures and the update answer, and misbehaves on request.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunneltest {

struct key_pair {
  std::string public_key; // 32 raw bytes
  std::string secret_key; // 64 raw bytes
  // 64 lower-case hex digits, as the key file holds it.
  std::string public_hex() const;
};

// A fresh Ed25519 pair.
key_pair make_key_pair();
// Detached Ed25519 signature of `data`, 64 raw bytes.
std::string sign(const std::string& data, const key_pair& key);
// The signature a service publishes beside a download: over
// "fendrel-signed-v1 " PURPOSE "\n" and the compressed bytes.
std::string sign_download(const std::string& compressed, const std::string& purpose,
                          const key_pair& key);
std::string bzip2(const std::string& data);
// The whole file; "" when it is missing.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

enum class behaviour {
  normal,            // 200 with Content-Length, the body, close
  not_found,         // 404 with a short body
  no_content_length, // 200 without Content-Length; body then close
  slow,              // 200 with Content-Length; the body in small pieces over about 3 s
  slow_no_content_length, // the same without Content-Length
  stall,             // 200 with Content-Length; head sent, body never (until the double is destroyed)
};

class tunnel_double {
public:
  // Listens on 127.0.0.1 at a free port; each connection on its own thread.
  tunnel_double();
  // Closes every connection, stalled ones too, and joins every thread.
  ~tunnel_double();
  tunnel_double(const tunnel_double&) = delete;
  tunnel_double& operator=(const tunnel_double&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;
  unsigned short port() const;

  // Serves `body` at `path` (the target without its query); unknown paths get 404.
  void serve(const std::string& path, const std::string& body, behaviour how = behaviour::normal);
  // /dl/plugins/linux = bzip2(plugin), /dl/plugins/linux.sig = its signature as "plugin".
  void publish_plugin(const std::string& plugin, const key_pair& key);
  // /dl/rc/fendrelJs = bzip2(script), /dl/rc/fendrelJs.sig = its signature as "page-script".
  void publish_script(const std::string& script, const key_pair& key);
  // /config/fendrelweb answers this JSON text.
  void answer_update(const std::string& json);

  // Requests for this path, query ignored.
  int hits(const std::string& path) const;
  // Request targets as received, in order, with their queries.
  std::vector<std::string> targets() const;

private:
  struct resource {
    std::string body;
    behaviour how = behaviour::normal;
  };

  void accept_loop();
  void answer(boost::asio::ip::tcp::socket& socket);
  // Sleeps up to `ms`; false once the double is being destroyed.
  bool pause(int ms);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<std::string, resource> resources_;
  std::vector<std::string> targets_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

} // namespace tunneltest
