// The validator lines the server adds to a head, as the tests expect them.
#pragma once

#include "server/files/conditional.h"

#include <sys/stat.h>

#include <string>

namespace fendrel_test {

// A shared file's tag, as this process's server makes it.
inline std::string file_tag(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return "(no such file: " + path + ")";
  return http::server2::conditional::file_etag(st);
}

// What follows Last-Modified in the head of a shared file.
inline std::string file_validators(const std::string& path) {
  return "\r\nETag: " + file_tag(path) +
         "\r\nCache-Control: no-cache\r\nContent-Security-Policy: sandbox\r\nX-Content-Type-Options: nosniff";
}

// What follows Content-Length in the head of an embedded resource.
inline std::string embedded_validators(const std::string& body) {
  return "\r\nETag: " + http::server2::conditional::bytes_etag(body.data(), body.size()) +
         "\r\nCache-Control: max-age=86400";
}

} // namespace fendrel_test
