// Server object lifecycle and the base behaviour of its status callbacks.
#include "server/server.h"

#include "net/NetWorkHelper.h"

#include <boost/thread/thread.hpp>

namespace http {
namespace server2 {

server::server(server_options& options, file_cache& c)
    : httpd::async_server<file_server>(options), cache(c), port(options.port()) {
  network_helper.reset(new http2::NetWorkHelper());
  network_helper->initialize();
}

server::~server() {
  stop();
}

bool server::download_progress(unsigned int, unsigned int, int) {
  return true;
}

void server::proxy_client_status(proxy_actions, int, const std::string&) {}

void server::on_proxy_connect_success() {}

void server::on_proxy_connect_failed(int) {}

void server::stop() {
  boost::shared_ptr<http2::NetWorkHelper> helper;
  {
    // stop() may come from several threads; the service is stopped once.
    std::lock_guard<std::mutex> lock(helper_mutex_);
    helper.swap(network_helper);
  }
  if (helper)
    helper->destory();
  stopProxyClient();
  httpd::async_server<file_server>::stop();
}

void server::stop_server() {
  stopProxyClient();
  httpd::async_server<file_server>::stop();
}

void server::stopProxyClient() {
  proxy_client_status(proxy_client_stop, 0, "正停止外网服务...");
  // Only the tunnel start sets these members; its plugin wrapper must be told
  // to stop before the join, or the join waits for a run that never ends.
  if (proxy_thread) {
    proxy_thread->join();
    proxy_thread.reset();
  }
  proxy_client.reset();
}

} // namespace server2
} // namespace http
