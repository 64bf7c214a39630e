// The PROXY protocol version 2 header that tells the web server which
// address a forwarded visitor came from.
#pragma once

#include <string>

namespace fendrel_tunnel {

// The binary header for a TCP connection from `origin` (an IPv4 or IPv6
// literal, as the SSH server reports it) and `origin_port`. An origin that is
// not an address literal gives a LOCAL header: the server then takes the
// connection as its own and trusts no address from it.
std::string proxy_header(const std::string& origin, int origin_port);

} // namespace fendrel_tunnel
