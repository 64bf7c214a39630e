// The tunnel plugin's account text, parameter text and tunnel.json: what they
// accept is safe to put in a URL, a Host header and a known_hosts line, and an
// account written back from its parts reads the same.
#include "fuzz_support.h"

#include "net/UrlParser.h"
#include "plugins/ssh_tunnel/tunnel_settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace fendrel_tunnel;

// The address visitors are given, as the HTTP client would read it.
void check_url_host(const std::string& host) {
  const std::string url = "http://" + url_host(host) + ":8080/";
  std::unique_ptr<http_parsed_url, decltype(&http_parsed_url_free)> parsed(parse_url(url.c_str()),
                                                                           &http_parsed_url_free);
  FUZZ_CHECK(parsed && parsed->host && parsed->port && parsed->path);
  FUZZ_CHECK(url_host(host) == parsed->host);
  FUZZ_CHECK(std::string(parsed->port) == "8080" && std::string(parsed->path).empty());
}

void check_host(const std::string& host) {
  FUZZ_CHECK(valid_host(host));
  for (unsigned char c : host)
    FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '@' && c != '/' && c != '[' && c != ']');
  check_url_host(host);
}

void check_account(const std::string& text) {
  const auto account = parse_account(text);
  if (!account)
    return;
  FUZZ_CHECK(!account->user.empty());
  for (unsigned char c : account->user)
    FUZZ_CHECK(c > 0x20 && c != 0x7F);
  FUZZ_CHECK(account->port >= 1 && account->port <= 65535);
  check_host(account->host);
  const auto again =
      parse_account(account->user + "@" + url_host(account->host) + ":" + std::to_string(account->port));
  FUZZ_CHECK(again && again->user == account->user && again->host == account->host &&
             again->port == account->port);
}

void check_parameters(const std::string& text, const std::string& name) {
  const auto value = parameter_value(text, name);
  if (!value)
    return;
  FUZZ_CHECK(value->find('&') == std::string::npos);
  // The value is one whole item's right-hand side.
  const std::string item = "=" + *value;
  std::size_t at = text.find(item);
  bool whole = false;
  for (; at != std::string::npos && !whole; at = text.find(item, at + 1))
    whole = at + item.size() == text.size() || text[at + item.size()] == '&';
  FUZZ_CHECK(whole);
  if (name == "port")
    FUZZ_CHECK(parse_port(*value) >= 0 && parse_port(*value) <= 65535);
}

void check_options(const std::string& text) {
  tunnel_options options;
  options.public_host = "untouched";
  std::string error;
  if (!parse_tunnel_options(text, options, error)) {
    FUZZ_CHECK(!error.empty() && options.public_host == "untouched");
    return;
  }
  FUZZ_CHECK(options.remote_port >= 0 && options.remote_port <= 65535);
  if (!options.public_host.empty())
    check_host(options.public_host);
  if (!options.bind_address.empty() && options.bind_address != "*")
    check_host(options.bind_address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_account(text);
  check_parameters(text, "port");
  check_parameters(text, "partner");
  check_options(text);
  return 0;
}
