// The engine behind async_server: Beast and Asio stay in its source file.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"
#include "server/httpd/server_options.h"

#include <chrono>
#include <functional>
#include <memory>

namespace httpd {

class server_core {
public:
  using dispatch_function = std::function<void(const request&, connection_ptr)>;

  server_core(const listener_options& options, dispatch_function dispatch);
  // Stops, lets the handler pool finish, closes what is still open. run()
  // must have returned.
  ~server_core();
  server_core(const server_core&) = delete;
  server_core& operator=(const server_core&) = delete;

  void run();
  void stop();
  unsigned short bound_port() const;
  unsigned short proxied_port() const;
  unsigned short wait_until_listening(std::chrono::milliseconds timeout) const;
  std::size_t open_connections() const;
  std::size_t writes_completed() const;
  std::size_t body_buffers() const;

  struct impl;

private:
  std::unique_ptr<impl> impl_;
};

} // namespace httpd
