// Server object lifecycle and the base behaviour of its status callbacks.
#include "server/server.h"

#include "net/NetWorkHelper.h"

#include <boost/thread/thread.hpp>

namespace http {
namespace server2 {

namespace {

// Kept files that nobody asks for are still looked at now and then, on a
// disk thread of the server.
server_options& with_upkeep(server_options& options, file_cache& cache) {
  options.housekeeping([&cache] { cache.drop_deleted(); }, cache.idle_check());
  return options;
}

} // namespace

server::server(server_options& options, file_cache& c)
    : httpd::async_server<file_server>(with_upkeep(options, c)), cache(c), port(options.port()),
      address(options.address()), handler_(options.handler()) {
  network_helper.reset(new http2::NetWorkHelper());
  network_helper->initialize();
}

server::~server() {
  stop();
  // Upload writes hold connections of the HTTP layer, which goes next.
  handler_.stop_uploads();
  // Archive threads hold connections, which must go before the HTTP layer does.
  handler_.zips().stop_all();
  handler_.stop_thumbnails();
}

void server::cache_budget(std::size_t files, std::size_t bytes) {
  cache.set_budget(files, bytes);
}

bool server::download_progress(unsigned int, unsigned int, int) {
  return true;
}

void server::proxy_client_status(proxy_actions, int, const std::string&) {}

void server::on_proxy_connect_success() {}

void server::on_proxy_connect_failed(int) {}

void server::stop() {
  stopping_ = true;
  boost::shared_ptr<http2::NetWorkHelper> helper;
  {
    // stop() may come from several threads; the service is stopped once.
    std::lock_guard<std::mutex> lock(helper_mutex_);
    helper.swap(network_helper);
  }
  // Ends every download first, a plugin download a tunnel start waits for too.
  if (helper)
    helper->destory();
  stopProxyClient();
  httpd::async_server<file_server>::stop();
}

void server::stop_server() {
  stopProxyClient();
  httpd::async_server<file_server>::stop();
}

boost::shared_ptr<http2::NetWorkHelper> server::helper() {
  std::lock_guard<std::mutex> lock(helper_mutex_);
  return network_helper;
}

} // namespace server2
} // namespace http
