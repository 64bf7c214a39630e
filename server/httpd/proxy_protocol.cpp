// Parsing PROXY protocol version 2 headers (binary form only).
#include "server/httpd/proxy_protocol.h"

#include <algorithm>
#include <cstring>

namespace httpd {

namespace {

const unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned char kLocal = 0x20;
constexpr unsigned char kProxy = 0x21;
constexpr unsigned char kUnspecified = 0x00;
constexpr unsigned char kTcp4 = 0x11;
constexpr unsigned char kTcp6 = 0x21;

} // namespace

long read_proxy_header(const unsigned char* data, std::size_t size, peer_address& visitor, bool& named) {
  // The signature is checked as far as it has come, so another protocol is
  // refused at its first byte instead of after a wait.
  if (std::memcmp(data, kSignature, std::min(size, sizeof kSignature)) != 0)
    return -1;
  if (size < 16)
    return 0;
  const unsigned char command = data[12];
  const unsigned char family = data[13];
  const std::size_t length = (std::size_t(data[14]) << 8) | data[15];
  if ((command != kLocal && command != kProxy) || 16 + length > proxy_header_limit)
    return -1;
  if (command == kProxy && family != kTcp4 && family != kTcp6 && family != kUnspecified)
    return -1;
  if (size < 16 + length)
    return 0;
  if (command == kLocal || family == kUnspecified)
    return static_cast<long>(16 + length);
  const unsigned char* source = data + 16;
  if (family == kTcp4) {
    if (length < 12)
      return -1;
    visitor.fill(0);
    visitor[10] = visitor[11] = 0xFF;
    std::memcpy(visitor.data() + 12, source, 4);
  } else {
    if (length < 36)
      return -1;
    std::memcpy(visitor.data(), source, 16);
  }
  named = true;
  return static_cast<long>(16 + length);
}

} // namespace httpd
