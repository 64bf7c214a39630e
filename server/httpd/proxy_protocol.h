// The PROXY protocol version 2 header a local tunnel puts in front of each
// connection it forwards, naming the visitor it came from.
#pragma once

#include <array>
#include <cstddef>

namespace httpd {

// An IPv6 address, or an IPv4 one mapped into IPv6 (::ffff:a.b.c.d).
using peer_address = std::array<unsigned char, 16>;

// Longest header taken: addresses and a little room for extensions.
constexpr std::size_t proxy_header_limit = 16 + 512;

// Reads the header at the start of `data`. Returns its length once it is
// whole, 0 while more bytes must come, -1 for anything else (another
// protocol, version or transport, or a header longer than the limit). A
// PROXY header over TCP sets `visitor` and `named`; a LOCAL one (the tunnel
// speaking for itself) leaves them.
long read_proxy_header(const unsigned char* data, std::size_t size, peer_address& visitor, bool& named);

} // namespace httpd
