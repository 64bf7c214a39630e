// Validators of cached entries and what a request's conditional fields make of them.
#pragma once

#include "server/file_cache.h"
#include "server/httpd/request.h"

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace http {
namespace server2 {
namespace conditional {

// How long a browser keeps an embedded resource without asking again.
constexpr const char* embedded_cache_control = "max-age=86400";
// Asked again every time: the page script may be replaced by a download, and
// a shared file may be rewritten at any moment.
constexpr const char* revalidated_cache_control = "no-cache";

// A strong tag of the bytes themselves: a BLAKE2b digest, 32 hex digits in quotes.
std::string bytes_etag(const void* data, std::size_t size);
// A strong tag of a file as it was read: "inode-size-mtime", each in lower-case
// hex, the modification time in nanoseconds, so a rewrite within the same
// second and of the same size still gets a new tag.
std::string file_etag(const struct stat& st);

// The ETag and Cache-Control headers of embedded resources, of the page
// script (and other downloaded page files), and of shared files.
file_cache::header_list embedded_validators(const void* data, std::size_t size);
file_cache::header_list page_script_validators(const void* data, std::size_t size);
file_cache::header_list file_validators(const struct stat& st);

// Reads an HTTP-date in any of its three forms; false for anything else.
bool parse_http_date(const std::string& text, std::time_t& out);

// Whether a GET or HEAD of an entry with these headers is answered 304:
// If-None-Match (any listed tag by weak comparison, or "*"), or, only when
// there is no If-None-Match, If-Modified-Since not earlier than the entry's
// Last-Modified. Entries without an ETag (listing pages) are never 304.
bool not_modified(const httpd::request& request, const file_cache::header_list& headers);

// Whether an If-Range value still names the entry: the same strong ETag, or
// exactly its Last-Modified date. A weak tag never matches.
bool if_range_matches(const std::string& if_range, const file_cache::header_list& headers);

// The head of a 304: the entry's validators and caching rules, no body fields.
file_cache::header_list not_modified_headers(const file_cache::header_list& headers);

} // namespace conditional
} // namespace server2
} // namespace http
