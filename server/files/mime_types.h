// MIME types of file-name extensions, for Content-Type and the listing's type column.
#pragma once

#include <string>

namespace http {
namespace server2 {
namespace mime_types {

// One row of the MIME table; the table ends with a row whose extension is null.
struct mapping {
  const char* extension;
  const char* mime_type;
};

// The MIME table, in lookup order.
extern const mapping mappings[];

// Type of an extension given with its leading dot, matched byte for byte
// (".PDF" is not ".pdf"); "application/octet-stream" when nothing matches.
std::string extension_to_type(const std::string& extension);

} // namespace mime_types
} // namespace server2
} // namespace http
