// Validators of cached entries: the tags and caching rules each kind of entry carries.
#include "server/files/validators.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>

namespace http {
namespace server2 {
namespace conditional {

std::string bytes_etag(const void* data, std::size_t size) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, static_cast<const unsigned char*>(data), size, nullptr, 0);
  std::string tag = "\"";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char byte : digest) {
    tag += hex[byte >> 4];
    tag += hex[byte & 0xF];
  }
  tag += '"';
  return tag;
}

std::string file_etag(const struct stat& st) {
  const auto nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  char text[80];
  std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"",
                static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                nanoseconds);
  return text;
}

header_list embedded_validators(const void* data, std::size_t size) {
  return {{"ETag", bytes_etag(data, size)}, {"Cache-Control", embedded_cache_control}};
}

header_list page_script_validators(const void* data, std::size_t size) {
  return {{"ETag", bytes_etag(data, size)}, {"Cache-Control", revalidated_cache_control}};
}

header_list file_validators(const struct stat& st) {
  return {{"ETag", file_etag(st)}, {"Cache-Control", revalidated_cache_control}};
}

} // namespace conditional
} // namespace server2
} // namespace http
