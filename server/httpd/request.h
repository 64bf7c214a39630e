// What the HTTP layer hands a request handler, and one response header.
#pragma once

#include <string>

namespace httpd {

// A parsed request head. Only the request line is kept: handlers of this
// server answer from the method and the target alone.
struct request {
  std::string method;      // as received, case preserved
  std::string destination; // the request target as received, not decoded
};

// One response header line, sent as "name: value".
struct response_header {
  std::string name;
  std::string value;
};

using response_header_narrow = response_header;

} // namespace httpd
