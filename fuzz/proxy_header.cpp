// The PROXY header the tunnel listener reads and the Host check: any bytes
// give a length within what arrived or a refusal, every prefix of a good
// header asks for more, and what the tunnel plugin writes reads back as the
// address it named.
#include "fuzz_support.h"

#include "plugins/ssh_tunnel/proxy_header.h"
#include "server/access/host_check.h"
#include "server/httpd/proxy_protocol.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httpd::peer_address visitor{};
  bool named = false;
  const long taken = httpd::read_proxy_header(data, size, visitor, named);
  FUZZ_CHECK(taken <= static_cast<long>(size));
  FUZZ_CHECK(taken <= static_cast<long>(httpd::proxy_header_limit));
  FUZZ_CHECK(taken != 0 || size < httpd::proxy_header_limit);
  if (taken > 0) {
    // Every shorter piece of the same header waits for the rest.
    for (std::size_t cut = 0; cut < static_cast<std::size_t>(taken); cut += 7) {
      bool ignored = false;
      FUZZ_CHECK(httpd::read_proxy_header(data, cut, visitor, ignored) == 0);
    }
  }

  // The input as a visitor's address text, through the plugin and back.
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  const std::string header = fendrel_tunnel::proxy_header(text, 4242);
  httpd::peer_address read{};
  named = false;
  FUZZ_CHECK(httpd::read_proxy_header(reinterpret_cast<const unsigned char*>(header.data()),
                                      header.size(), read, named) == static_cast<long>(header.size()));
  unsigned char v4[4];
  unsigned char v6[16];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1 && text.size() == std::strlen(text.c_str())) {
    FUZZ_CHECK(named && std::memcmp(read.data() + 12, v4, 4) == 0);
  } else if (::inet_pton(AF_INET6, text.c_str(), v6) == 1 && text.size() == std::strlen(text.c_str())) {
    FUZZ_CHECK(named && std::memcmp(read.data(), v6, 16) == 0);
  } else if (text.size() == std::strlen(text.c_str())) {
    FUZZ_CHECK(!named);
  }

  // A Host value is a yes or a no, and a name once allowed is accepted.
  static http::server2::host_check hosts;
  hosts.accepts(text, true);
  if (http::server2::host_check::valid_name(text)) {
    http::server2::host_check fresh;
    FUZZ_CHECK(fresh.allow(text));
    FUZZ_CHECK(fresh.accepts(text, true));
    FUZZ_CHECK(fresh.accepts(text + ":8080", true));
  }
  return 0;
}
