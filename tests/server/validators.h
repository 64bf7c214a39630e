// The validator lines the server adds to a head, as the tests expect them.
#pragma once

#include "server/files/conditional.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace fendrel_test {

// A shared file's tag: "inode-size-mtime" in hex, the time in nanoseconds.
inline std::string file_tag(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return "(no such file: " + path + ")";
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return text;
}

// What follows Last-Modified in the head of a shared file.
inline std::string file_validators(const std::string& path) {
  return "\r\nETag: " + file_tag(path) + "\r\nCache-Control: no-cache";
}

// What follows Content-Length in the head of an embedded resource.
inline std::string embedded_validators(const std::string& body) {
  return "\r\nETag: " + http::server2::conditional::bytes_etag(body.data(), body.size()) +
         "\r\nCache-Control: max-age=86400";
}

} // namespace fendrel_test
