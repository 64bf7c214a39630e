// The IPv4 address by which browsers and phones on the network reach this machine.
#include "gui/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace fendrel {

namespace {

bool is_loopback(const std::string& dotted) {
  in_addr address{};
  return inet_pton(AF_INET, dotted.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  // A failed query looks the same to callers as a machine without interfaces.
  if (getifaddrs(&list) != 0)
    return found;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may carry no address at all, so the null test has to come before the family is
    // read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
      continue;
    InterfaceAddress address;
    address.address = text;
    address.up = (entry->ifa_flags & IFF_UP) != 0;
    address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    // A 127.x address counts as loopback even on an interface without that flag.
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0 || is_loopback(text);
    found.push_back(address);
  }
  // The results hold their own copies of the text, so nothing points into the list once it is
  // freed.
  freeifaddrs(list);
  return found;
}

std::string choose_share_address(const std::string& resolved,
                                 const std::vector<InterfaceAddress>& interfaces) {
  // A name that does not resolve says nothing about the network: loopback.
  in_addr parsed{};
  // The broadcast address is all ones, the same in either byte order, so it needs no conversion.
  if (inet_pton(AF_INET, resolved.c_str(), &parsed) != 1 || parsed.s_addr == INADDR_BROADCAST)
    return "127.0.0.1";
  if (!is_loopback(resolved))
    return resolved;
  // The first match in list order wins; unlike lan_share_urls, this does not ask for a link.
  for (const InterfaceAddress& candidate : interfaces)
    if (candidate.up && !candidate.loopback)
      return candidate.address;
  return "127.0.0.1";
}

std::vector<std::string> lan_share_urls(const std::string& listen, unsigned short port,
                                        const std::vector<InterfaceAddress>& interfaces) {
  const auto url = [port](const std::string& host) {
    return "http://" + host + ":" + std::to_string(port) + "/";
  };
  std::vector<std::string> urls;
  in_addr parsed{};
  const bool wildcard = listen.empty() || listen == "0.0.0.0" || listen == "::";
  if (!wildcard) {
    in6_addr parsed6{};
    if (inet_pton(AF_INET, listen.c_str(), &parsed) == 1 && !is_loopback(listen))
      urls.push_back(url(listen));
    else if (inet_pton(AF_INET6, listen.c_str(), &parsed6) == 1 && !IN6_IS_ADDR_LOOPBACK(&parsed6))
      urls.push_back(url("[" + listen + "]"));
    return urls;
  }
  for (const InterfaceAddress& candidate : interfaces) {
    if (!candidate.up || !candidate.running || candidate.loopback)
      continue;
    const std::string one = url(candidate.address);
    // Searching the result instead of sorting it keeps the interface order while dropping repeats.
    if (std::find(urls.begin(), urls.end(), one) == urls.end())
      urls.push_back(one);
  }
  return urls;
}

} // namespace fendrel
