// Request dispatch: GET and HEAD to a connection_handler, every other method 405.
#include "server/server.h"

#include "server/connection_handler.h"

namespace http {
namespace server2 {

namespace {

// "Method not supported." with its terminating zero: 22 bytes.
constexpr char kNotSupported[] = "Method not supported.";
static_assert(sizeof(kNotSupported) == 22, "405 body is 21 characters and a zero");

const httpd::response_header_narrow kNotSupportedHeaders[] = {{"Connection", "close"}};

} // namespace

file_server::file_server(file_cache& c) : cache(c) {}

void file_server::operator()(const httpd::request& request, httpd::connection_ptr connection) {
  if (request.method == "HEAD") {
    std::make_shared<connection_handler>(cache)->operator()(request, std::move(connection), false);
    return;
  }
  if (request.method == "GET") {
    std::make_shared<connection_handler>(cache)->operator()(request, std::move(connection), true);
    return;
  }
  connection->set_status(405);
  connection->set_headers(kNotSupportedHeaders);
  connection->write(kNotSupported, sizeof(kNotSupported), nullptr);
}

} // namespace server2
} // namespace http
