// What the HTTP layer hands a request handler, and one response header.
#pragma once

#include "server/httpd/proxy_protocol.h"
#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

namespace httpd {

// One response header line, sent as "name: value".
struct response_header {
  std::string name;
  std::string value;
};

// A parsed request head: the request line and the few header fields a file
// server answers from.
struct request {
  std::string method;      // as received, case preserved
  std::string destination; // the request target as received, not decoded
  // "Range" and "If-Range" as received; several lines of one field are
  // joined with ", ", so a repeated Range reads as several ranges.
  std::string range;
  std::string if_range;
  bool has_range = false;
  bool has_if_range = false;
  // "If-None-Match" and "If-Modified-Since" as received, joined the same way.
  std::string if_none_match;
  std::string if_modified_since;
  bool has_if_none_match = false;
  bool has_if_modified_since = false;
  // "Host" as received (several lines joined like the fields above).
  std::string host;
  bool has_host = false;
  // The visitor's address: the connection's peer, or for a tunnel
  // connection the visitor its PROXY header names. Zeros when unknown.
  peer_address peer{};
  // "Authorization" as received, for a share behind a password.
  std::string authorization;
  bool has_authorization = false;
  // How the body is framed, as the head announced it; a request with
  // neither framing has no body.
  bool chunked = false;
  bool has_content_length = false;
  std::uint64_t content_length = 0;
  // "Expect: 100-continue": the client waits for a go-ahead before its body.
  bool expect_continue = false;
  // "Content-Type" and the fields of resumable uploads ("Tus-*", "Upload-*"),
  // as received, in order.
  std::vector<response_header> fields;

  // The first of `fields` named `name` (any case), or nullptr.
  const std::string* field(const char* name) const {
    for (const auto& f : fields) {
      if (::strcasecmp(f.name.c_str(), name) == 0)
        return &f.value;
    }
    return nullptr;
  }
};

using response_header_narrow = response_header;

} // namespace httpd
