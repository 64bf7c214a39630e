// Builds PROXY protocol version 2 headers for bridged connections.
#include "plugins/ssh_tunnel/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace fendrel_tunnel {

namespace {

// The signature has a zero byte inside, so its length must come from sizeof, less the terminator:
// 12 bytes.
const char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr unsigned char kProxy = 0x21; // version 2, PROXY
constexpr unsigned char kLocal = 0x20; // version 2, LOCAL
constexpr unsigned char kTcp4 = 0x11;
constexpr unsigned char kTcp6 = 0x21;

// High byte first, as the header needs: 8080 (0x1F90) becomes 0x1F, 0x90.
void put16(std::string& out, unsigned value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

} // namespace

std::string proxy_header(const std::string& origin, int origin_port) {
  std::string out(kSignature, sizeof(kSignature) - 1);
  unsigned char v4[4];
  unsigned char v6[16];
  const bool port_ok = origin_port >= 0 && origin_port <= 65535;
  const bool is_v4 = port_ok && ::inet_pton(AF_INET, origin.c_str(), v4) == 1;
  const bool is_v6 = port_ok && !is_v4 && ::inet_pton(AF_INET6, origin.c_str(), v6) == 1;
  // A port outside 0 to 65535 ends here too, since both flags need port_ok. The LOCAL header
  // carries no addresses, so its length field is 0.
  if (!is_v4 && !is_v6) {
    out += static_cast<char>(kLocal);
    out += '\0';
    put16(out, 0);
    return out;
  }
  out += static_cast<char>(kProxy);
  out += static_cast<char>(is_v4 ? kTcp4 : kTcp6);
  // Two addresses and two 2-byte ports follow the length field: 4 * 2 + 4 = 12 bytes for IPv4, 16
  // * 2 + 4 = 36 for IPv6.
  const std::size_t size = is_v4 ? sizeof v4 : sizeof v6;
  put16(out, static_cast<unsigned>(size * 2 + 4));
  out.append(reinterpret_cast<const char*>(is_v4 ? v4 : v6), size);
  // The address the visitor reached is not ours to tell; zeros say so.
  out.append(size, '\0');
  // Both ports come after both addresses; the destination port is zero like its address.
  put16(out, static_cast<unsigned>(origin_port));
  put16(out, 0);
  return out;
}

} // namespace fendrel_tunnel
