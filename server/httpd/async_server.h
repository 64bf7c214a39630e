// Asynchronous HTTP server over a handler type: listener, network loop and handler pool.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"
#include "server/httpd/server_core.h"
#include "server/httpd/server_options.h"

namespace httpd {

// Calls `Handler::operator()(const request&, connection_ptr)` once per
// well-formed request, on a thread of the handler pool. Malformed requests
// are answered with 400 here and never reach the handler.
template <class Handler>
class async_server {
public:
  explicit async_server(const server_options<Handler>& options)
      : core_(options, [&handler = options.handler()](const request& req, connection_ptr conn) {
          handler(req, std::move(conn));
        }) {}
  virtual ~async_server() = default;
  async_server(const async_server&) = delete;
  async_server& operator=(const async_server&) = delete;

  // Listens and runs the network loop on the calling thread until stop().
  // Throws std::runtime_error("Error listening on provided port.") when the
  // listener cannot be set up.
  void run() { core_.run(); }
  // Safe from any thread; run() then returns. Before run(), run() returns at once.
  void stop() { core_.stop(); }

  // The port the listener is bound to, 0 while not listening.
  unsigned short bound_port() const { return core_.bound_port(); }
  // The tunnel listener's loopback port while listening with
  // proxied_listener(true), otherwise 0.
  unsigned short proxied_port() const { return core_.proxied_port(); }
  // Waits until run() listens or gave up; the bound port, or 0.
  unsigned short wait_until_listening(std::chrono::milliseconds timeout) const {
    return core_.wait_until_listening(timeout);
  }
  // Connections open right now.
  std::size_t open_connections() const { return core_.open_connections(); }
  // Socket writes finished so far (a response head goes out with the first body write).
  std::size_t writes_completed() const { return core_.writes_completed(); }
  // Request body pieces held in memory right now.
  std::size_t body_buffers() const { return core_.body_buffers(); }

private:
  server_core core_;
};

} // namespace httpd
