// Embedded page resources, the folder listing page and the clock the cache ages pages by.
#pragma once

#include <string>

namespace http {
namespace server2 {
namespace resources {

// One embedded file. The table ends with a row whose path and data are null.
struct resource_mapping {
  const char* path;          // name below "/_internal_", e.g. "/icons/folder.gif"
  const unsigned char* data; // static bytes, never freed
  unsigned int size;         // byte count; no terminating zero counted
};

// The embedded files, generated at build time from server/files/resources.
extern const resource_mapping resource_mappings[];

// First row of resource_mappings; stop at the first row whose data is null.
const resource_mapping* get_internal_resources();

// Replaces out with the listing page of the folder root + path. Never fails:
// a folder that cannot be read becomes a row of the page.
void build_directory_content(const std::string& root, const std::string& path, std::string& out);

// A request path as the listing page links it: every byte but unreserved
// ones and "/" percent-encoded.
std::string url_path(const std::string& path);

// Whole seconds since 1970-01-01 00:00:00 UTC.
long get_current_seconds();

} // namespace resources
} // namespace server2
} // namespace http
