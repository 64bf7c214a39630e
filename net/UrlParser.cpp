// URL splitting for the HTTP client.
#include "net/UrlParser.h"

#include <cstdlib>
#include <cstring>

namespace {

// Copies [begin, end) into a new NUL-terminated heap string.
char* copy_range(const char* begin, const char* end) {
  size_t n = static_cast<size_t>(end - begin);
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (!s)
    return nullptr;
  std::memcpy(s, begin, n);
  s[n] = '\0';
  return s;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// Finds the first of `stops` in [p, end of text), or the end of the text.
const char* scan_to(const char* p, const char* stops) {
  return p + std::strcspn(p, stops);
}

// Copies a part; false when the allocation failed.
bool set_part(char** field, const char* begin, const char* end) {
  *field = copy_range(begin, end);
  return *field != nullptr;
}

// Returns null so that each failing step of parse_url can free the partly filled record and leave
// in one statement.
http_parsed_url* fail(http_parsed_url* url) {
  http_parsed_url_free(url);
  return nullptr;
}

} // namespace

extern "C" http_parsed_url* parse_url(const char* url) {
  if (!url)
    return nullptr;
  const char* colon = std::strchr(url, ':');
  if (!colon)
    return nullptr;
  for (const char* p = url; p != colon; ++p) {
    if (!is_scheme_char(*p))
      return nullptr;
  }

  // Zeroed memory makes each part null until it is set, so the record can be freed at any step.
  http_parsed_url* out = static_cast<http_parsed_url*>(std::calloc(1, sizeof(http_parsed_url)));
  if (!out)
    return nullptr;
  if (!set_part(&out->scheme, url, colon))
    return fail(out);
  for (char* s = out->scheme; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z')
      *s = static_cast<char>(*s - 'A' + 'a');
  }

  // The comparison stops at the terminator, so a text as short as "http:" is not read past its
  // end, and colon + 3 is valid once it matches.
  if (std::strncmp(colon + 1, "//", 2) != 0)
    return fail(out);
  const char* p = colon + 3;
  if (*p == '\0')
    return fail(out);

  // User part: only when an "@" comes before the first "/".
  const char* at_or_slash = scan_to(p, "@/");
  if (*at_or_slash == '@') {
    const char* user_end = scan_to(p, ":@");
    if (!set_part(&out->username, p, user_end))
      return fail(out);
    p = user_end;
    if (*p == ':') {
      const char* pass_end = scan_to(p + 1, "@");
      if (!set_part(&out->password, p + 1, pass_end))
        return fail(out);
      p = pass_end;
    }
    if (*p != '@')
      return fail(out);
    ++p;
    if (*p == '\0')
      return fail(out);
  }

  const char* host_end;
  // Colons inside the brackets must not start the port: "[::1]:80" gives host "[::1]" and leaves
  // the cursor at ":80".
  if (*p == '[') {
    const char* close = std::strchr(p, ']');
    host_end = close ? close + 1 : p + std::strlen(p);
  } else {
    host_end = scan_to(p, "/:");
  }
  if (host_end == p)
    return fail(out);
  if (!set_part(&out->host, p, host_end))
    return fail(out);
  p = host_end;

  if (*p == ':') {
    const char* port_end = scan_to(p + 1, "/");
    if (!set_part(&out->port, p + 1, port_end))
      return fail(out);
    p = port_end;
  }
  if (*p == '\0')
    return out;
  if (*p != '/')
    return fail(out);
  ++p;

  const char* path_end = scan_to(p, "?#");
  if (!set_part(&out->path, p, path_end))
    return fail(out);
  p = path_end;
  if (*p == '?') {
    const char* query_end = scan_to(p + 1, "#");
    if (!set_part(&out->query, p + 1, query_end))
      return fail(out);
    p = query_end;
  }
  if (*p == '#' && !set_part(&out->fragment, p + 1, p + 1 + std::strlen(p + 1)))
    return fail(out);
  return out;
}

extern "C" void http_parsed_url_free(http_parsed_url* url) {
  if (!url)
    return;
  std::free(url->scheme);
  std::free(url->host);
  std::free(url->port);
  std::free(url->path);
  std::free(url->query);
  std::free(url->fragment);
  std::free(url->username);
  std::free(url->password);
  std::free(url);
}
