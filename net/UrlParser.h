// Small URL splitter used by the HTTP client; a plain C interface.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Parts of a URL; each is a heap string, or null when the URL lacks that part.
typedef struct http_parsed_url {
  char* scheme;   // lower-cased
  char* host;     // a bracketed address keeps its brackets
  char* port;     // may be empty ("http://h:/")
  char* path;     // without its leading "/"
  char* query;    // without the "?"
  char* fragment; // without the "#"
  char* username;
  char* password;
} http_parsed_url;

// Splits `url` of the shape scheme://[user[:password]@]host[:port][/path[?query][#fragment]].
// Returns null when the text does not have that shape; free the result with
// http_parsed_url_free.
http_parsed_url* parse_url(const char* url);

// Frees the record and every string in it; accepts null.
void http_parsed_url_free(http_parsed_url* url);

#ifdef __cplusplus
}
#endif
