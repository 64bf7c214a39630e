// What a request's conditional fields make of an entry's validators: 304 and If-Range.
#pragma once

#include "server/files/file_cache.h"
#include "server/files/validators.h"
#include "server/httpd/request.h"

#include <cstddef>
#include <ctime>
#include <string>

namespace http {
namespace server2 {
namespace conditional {

// Reads an HTTP-date in any of its three forms; false for anything else.
bool parse_http_date(const std::string& text, std::time_t& out);

// Whether a GET or HEAD of an entry with these headers is answered 304:
// If-None-Match (any listed tag by weak comparison, or "*"), or, only when
// there is no If-None-Match, If-Modified-Since not earlier than the entry's
// Last-Modified. Entries without an ETag (listing pages) are never 304.
bool not_modified(const httpd::request& request, const file_cache::header_list& headers);

// Whether an If-Range value still names the entry: the same strong ETag, or
// exactly its Last-Modified date when `date_is_strong` (the file is a second
// older than the answer, so no other version can share its date). A weak tag
// never matches.
bool if_range_matches(const std::string& if_range, const file_cache::header_list& headers,
                      bool date_is_strong);
// Whether an If-Range value is a date rather than a tag.
bool if_range_is_date(const std::string& if_range);

// The head of a 304: the entry's validators and caching rules, no body fields.
file_cache::header_list not_modified_headers(const file_cache::header_list& headers);

} // namespace conditional
} // namespace server2
} // namespace http
