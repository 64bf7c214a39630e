// The web file server object and its request handler.
#pragma once

#include "server/file_cache.h"
#include "server/httpd/async_server.h"

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

namespace boost {
class thread;
}
namespace http2 {
class NetWorkHelper;
}
class ProxyClientAPI;

namespace http {
namespace server2 {

// The handler the HTTP layer calls for every request: GET and HEAD are
// answered from the cache, any other method with 405.
class file_server {
public:
  explicit file_server(file_cache& cache);
  void operator()(const httpd::request& request, httpd::connection_ptr connection);

  file_cache& cache;
};

using server_options = httpd::server_options<file_server>;

class server : public httpd::async_server<file_server> {
public:
  enum proxy_actions {
    proxy_download_start = 1,
    proxy_download_end = 3,
    proxy_depress_start = 4,
    proxy_depress_end = 5,
    proxy_client_start = 6,
    proxy_client_run = 7,
    proxy_connected = 8,
    proxy_client_stop = 9,
    proxy_update_notice = 10,
  };

  // Opens nothing yet; run() listens.
  server(server_options& options, file_cache& cache);
  ~server() override;

  // Progress hook of downloads the server starts; false cancels.
  virtual bool download_progress(unsigned int content_length, unsigned int read_length, int code);
  // Tunnel status reports; the base does nothing.
  virtual void proxy_client_status(proxy_actions action, int code, const std::string& text);
  virtual void on_proxy_connect_success();
  virtual void on_proxy_connect_failed(int code);

  // From any thread: stops the download service, the tunnel and the
  // listener, so that run() returns. Harmless when repeated.
  void stop();
  // The tunnel and the listener only.
  void stop_server();

  // Stops the tunnel and waits for its thread; reports the stop first.
  void stopProxyClient();
  bool proxy_running() const { return static_cast<bool>(proxy_client); }

  file_cache& cache;
  // Tunnel members: set by the tunnel start, released by stopProxyClient.
  boost::shared_ptr<ProxyClientAPI> proxy_client;
  boost::shared_ptr<boost::thread> proxy_thread;
  std::string port;
  std::string proxy_params;
  boost::shared_ptr<http2::NetWorkHelper> network_helper;

private:
  std::mutex helper_mutex_;
};

} // namespace server2
} // namespace http
