// Validators of cached entries: ETag and Cache-Control by kind of entry. The
// file cache makes them when it keeps an entry; conditional answers read them.
#pragma once

#include "server/httpd/request.h"

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace http {
namespace server2 {
namespace conditional {

using header_list = std::vector<httpd::response_header_narrow>;

// How long a browser keeps an embedded resource without asking again.
constexpr const char* embedded_cache_control = "max-age=86400";
// Asked again every time: the page script may be replaced by a download, and
// a shared file may be rewritten at any moment.
constexpr const char* revalidated_cache_control = "no-cache";

// A strong tag of the bytes themselves: a BLAKE2b digest, 32 hex digits in quotes.
std::string bytes_etag(const void* data, std::size_t size);
// A strong tag of a file as it was read: "place-size-mtime", each in
// lower-case hex: a keyed digest of device and inode (the key is new in each
// process), the size, and the modification time in nanoseconds, so a rewrite
// within the same second and of the same size still gets a new tag.
std::string file_etag(const struct stat& st);

// The ETag and Cache-Control headers of embedded resources, of the page
// script (and other downloaded page files), and of shared files.
header_list embedded_validators(const void* data, std::size_t size);
header_list page_script_validators(const void* data, std::size_t size);
header_list file_validators(const struct stat& st);
// What a shared file is sent with besides: it may be a visitor's upload, so
// a page or picture among them is shown but its scripts do not run in the
// share's origin, and no browser takes it for another type.
header_list shared_file_policy();
// What a listing page is sent with: its own script must run.
header_list listing_policy();

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); "" past year 9999.
std::string http_date(std::time_t when);

} // namespace conditional
} // namespace server2
} // namespace http
