// parse_url over the URL shapes the client meets.
#include "net/UrlParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs parse_url over a table in which each row gives a URL, whether it is accepted, and the eight
// parts expected from it. A null part is absent while an empty string is present but empty, and
// show turns both into text that keeps them apart. Each accepted result is compared part by part
// and then released with http_parsed_url_free.
const char* kNull = nullptr;

// In a row that is not valid the parts are null and are not compared, since there is no result to
// read.
struct parsed_case {
  const char* url;
  bool valid;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* username;
  const char* password;
};

// Makes the comparison one of characters, not addresses. The quotes tell an empty string from a
// null, and a part spelled null from a missing one.
std::string show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

TEST(UrlParser, SplitsEveryShape) {
  const char* n = kNull;
  const parsed_case cases[] = {
      {"http://h/", true, "http", "h", n, "", n, n, n, n},
      {"http://h", true, "http", "h", n, n, n, n, n, n},
      {"HTTP://h:8080/a?x=1#top", true, "http", "h", "8080", "a", "x=1", "top", n, n},
      {"http://h/a/b", true, "http", "h", n, "a/b", n, n, n, n},
      {"http://h:/", true, "http", "h", "", "", n, n, n, n},
      {"http://h/#f", true, "http", "h", n, "", n, "f", n, n},
      {"http://h/?", true, "http", "h", n, "", "", n, n, n},
      {"http://user:pa:ss@h:1/p", true, "http", "h", "1", "p", n, n, "user", "pa:ss"},
      {"http://user@h", true, "http", "h", n, n, n, n, "user", n},
      {"http://:@h/", true, "http", "h", n, "", n, n, "", ""},
      {"http://@h", true, "http", "h", n, n, n, n, "", n},
      {"http://a:b/c@d", true, "http", "a", "b", "c@d", n, n, n, n},
      {"http://[::1]:8080/x", true, "http", "[::1]", "8080", "x", n, n, n, n},
      {"http://[::1]", true, "http", "[::1]", n, n, n, n, n, n},
      {"http://[::1", true, "http", "[::1", n, n, n, n, n, n},
      {"a+b-c.d://h", true, "a+b-c.d", "h", n, n, n, n, n, n},
      {"://h", true, "", "h", n, n, n, n, n, n},
      {"localhost:8080/x", false, n, n, n, n, n, n, n, n},
      {"h2p://h/", false, n, n, n, n, n, n, n, n},
      {"http://", false, n, n, n, n, n, n, n, n},
      {"http:/h", false, n, n, n, n, n, n, n, n},
      {"no colon", false, n, n, n, n, n, n, n, n},
      {"http://user@", false, n, n, n, n, n, n, n, n},
      {"http:///path", false, n, n, n, n, n, n, n, n},
      {"http://:80/", false, n, n, n, n, n, n, n, n},
      {"http://[::1]x/", false, n, n, n, n, n, n, n, n},
      {"", false, n, n, n, n, n, n, n, n},
  };
  for (const parsed_case& c : cases) {
    http_parsed_url* url = parse_url(c.url);
    // Ends the test at the first wrong verdict, before a null result could be read below.
    ASSERT_EQ(c.valid, url != nullptr) << c.url;
    if (!url)
      continue;
    EXPECT_EQ(show(c.scheme), show(url->scheme)) << c.url;
    EXPECT_EQ(show(c.host), show(url->host)) << c.url;
    EXPECT_EQ(show(c.port), show(url->port)) << c.url;
    EXPECT_EQ(show(c.path), show(url->path)) << c.url;
    EXPECT_EQ(show(c.query), show(url->query)) << c.url;
    EXPECT_EQ(show(c.fragment), show(url->fragment)) << c.url;
    EXPECT_EQ(show(c.username), show(url->username)) << c.url;
    EXPECT_EQ(show(c.password), show(url->password)) << c.url;
    http_parsed_url_free(url);
  }
  // Null input gives a null result, and freeing null must do nothing.
  EXPECT_EQ(nullptr, parse_url(nullptr));
  http_parsed_url_free(nullptr);
}

} // namespace
