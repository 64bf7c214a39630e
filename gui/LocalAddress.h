// The IPv4 address by which browsers and phones on the network reach this machine.
#pragma once

#include <string>
#include <vector>

namespace fendrel {

// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string address;  // dotted
  bool up = false;
  bool loopback = false;
  bool running = false;  // has a link (a bridge with nothing on it has none)
};

// The IPv4 addresses of this machine's interfaces, in the system's order.
std::vector<InterfaceAddress> interface_addresses();

// `resolved` is what the host name resolved to: empty or 255.255.255.255 when
// it did not, which gives 127.0.0.1. A loopback answer, as Debian's 127.0.1.1, is useless to another machine: then
// the first non-loopback address of an interface that is up, and 127.0.0.1
// only when there is none.
std::string choose_share_address(const std::string& resolved,
                                 const std::vector<InterfaceAddress>& interfaces);

// The addresses a phone on the network opens for a server listening on
// `listen`:`port`: for a wildcard, "http://A:PORT/" for each address A of an
// interface that is up and linked, loopback left out, each once; for a
// specific address (IPv4 or IPv6), that one unless it is a loopback address. Empty when no
// other machine can reach the server.
std::vector<std::string> lan_share_urls(const std::string& listen, unsigned short port,
                                        const std::vector<InterfaceAddress>& interfaces);

} // namespace fendrel
