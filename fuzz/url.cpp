// parse_url over any text: every part comes from the input, and a URL built
// back from the parts splits into the same parts.
#include "fuzz_support.h"

#include "net/UrlParser.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using parsed_ptr = std::unique_ptr<http_parsed_url, decltype(&http_parsed_url_free)>;

// The pointer carries the parser's own free function, so every return path releases the parts; a
// rejected text gives an empty pointer, for which the deleter is not run.
parsed_ptr parse(const std::string& text) {
  return parsed_ptr(parse_url(text.c_str()), &http_parsed_url_free);
}

// A missing part equals only another missing part. Null and "" differ here, so a rebuild that
// turned an absent query into an empty one would be caught.
bool same(const char* a, const char* b) {
  if (!a || !b)
    return a == b;
  return std::string(a) == b;
}

// Looks for the part anywhere in the input, not at its proper place; a missing or empty part
// passes.
bool from_input(const char* part, const std::string& input) {
  return !part || input.find(part) != std::string::npos;
}

// Puts back the separators that the parts lack: path "a" becomes "/a", and a present but empty
// query still writes its "?". Scheme and host must not be null, which the caller checks first.
std::string rebuild(const http_parsed_url& u) {
  std::string url = std::string(u.scheme) + "://";
  if (u.username) {
    url += u.username;
    if (u.password)
      url += std::string(":") + u.password;
    url += "@";
  }
  url += u.host;
  if (u.port)
    url += std::string(":") + u.port;
  if (u.path)
    url += std::string("/") + u.path;
  if (u.query)
    url += std::string("?") + u.query;
  if (u.fragment)
    url += std::string("#") + u.fragment;
  return url;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser takes C text: it ends at the first NUL.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.c_str();
  parsed_ptr url = parse(text);
  if (!url)
    return 0;

  FUZZ_CHECK(url->scheme && url->host);
  std::string scheme = text.substr(0, std::string(url->scheme).size());
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(scheme == url->scheme);
  FUZZ_CHECK(from_input(url->host, text) && from_input(url->port, text));
  FUZZ_CHECK(from_input(url->path, text) && from_input(url->query, text));
  FUZZ_CHECK(from_input(url->fragment, text));
  FUZZ_CHECK(from_input(url->username, text) && from_input(url->password, text));
  FUZZ_CHECK(!url->password || url->username);

  // A rebuilt URL that is rejected counts as a failure too, not just one that splits differently.
  parsed_ptr again = parse(rebuild(*url));
  FUZZ_CHECK(again);
  FUZZ_CHECK(same(url->scheme, again->scheme) && same(url->host, again->host));
  FUZZ_CHECK(same(url->port, again->port) && same(url->path, again->path));
  FUZZ_CHECK(same(url->query, again->query) && same(url->fragment, again->fragment));
  FUZZ_CHECK(same(url->username, again->username) && same(url->password, again->password));
  return 0;
}
