// Validators of cached entries: the tags and caching rules each kind of entry carries.
#include "server/files/validators.h"

#include <sodium.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cstring>

namespace http {
namespace server2 {
namespace conditional {

std::string bytes_etag(const void* data, std::size_t size) {
  unsigned char digest[16];
  // No key is passed, so equal bytes get the same tag in each process, unlike file_etag.
  crypto_generichash(digest, sizeof digest, static_cast<const unsigned char*>(data), size, nullptr, 0);
  std::string tag = "\"";
  static const char hex[] = "0123456789abcdef";
  // Two digits per byte, high half first: 0x0A adds "0a", so the length stays fixed.
  for (unsigned char byte : digest) {
    tag += hex[byte >> 4];
    tag += hex[byte & 0xF];
  }
  tag += '"';
  return tag;
}

std::string file_etag(const struct stat& st) {
  // The inode number tells the order files were made in and hints at files
  // not shown: only a digest of it under this process's own key goes out.
  static const auto key = [] {
    // Made once and kept for the life of the process. A key made per call would change the tag of
    // an unchanged file each time, and no revalidation could match.
    std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
    if (sodium_init() >= 0)
      crypto_shorthash_keygen(bytes.data());
    return bytes;
  }();
  // Widened to two 64-bit values, so the hashed bytes hold no padding, which could differ between
  // calls.
  const std::uint64_t identity[2] = {static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino)};
  unsigned char digest[crypto_shorthash_BYTES];
  crypto_shorthash(digest, reinterpret_cast<const unsigned char*>(identity), sizeof identity, key.data());
  std::uint64_t place = 0;
  std::memcpy(&place, digest, sizeof place);
  // Widened before multiplying, so the product is computed in 64 bits: 1 s and 5 ns give
  // 1000000005, printed as 3b9aca05.
  const auto nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Three numbers of at most 16 digits, two dashes and two quotes make 52 characters, so the tag
  // is not cut off.
  char text[80];
  std::snprintf(text, sizeof text, "\"%016" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", place,
                static_cast<std::uint64_t>(st.st_size), nanoseconds);
  return text;
}

header_list embedded_validators(const void* data, std::size_t size) {
  return {{"ETag", bytes_etag(data, size)}, {"Cache-Control", embedded_cache_control}};
}

header_list page_script_validators(const void* data, std::size_t size) {
  return {{"ETag", bytes_etag(data, size)}, {"Cache-Control", revalidated_cache_control}};
}

// Needs only the stat result, so the cost does not grow with the file; st must describe the same
// file that is sent.
header_list file_validators(const struct stat& st) {
  return {{"ETag", file_etag(st)}, {"Cache-Control", revalidated_cache_control}};
}

header_list shared_file_policy() {
  return {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}};
}

header_list listing_policy() {
  return {{"X-Content-Type-Options", "nosniff"}};
}

std::string http_date(std::time_t when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  // Years outside 0 to 9999 do not fit the format's four digits, so they give an empty string, as
  // does a failed conversion. Callers must check for it.
  if (!::gmtime_r(&when, &t) || t.tm_year + 1900 > 9999 || t.tm_year + 1900 < 0)
    return std::string();
  // The fixed format takes 29 characters plus the terminating zero; the year check above keeps it
  // so.
  char text[32];
  // Names come from the tables because strftime would follow the locale. tm_wday counts from
  // Sunday and tm_mon from January, both from 0: time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

} // namespace conditional
} // namespace server2
} // namespace http
