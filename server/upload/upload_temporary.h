// Names of the files an upload writes to before it is complete.
#pragma once

#include <cstring>

namespace http {
namespace server2 {

// Hidden and numbered by the upload; listing pages and archives leave them out.
constexpr char upload_temporary_prefix[] = ".fendrel-upload-";

inline bool is_upload_temporary(const char* name) {
  return std::strncmp(name, upload_temporary_prefix, sizeof upload_temporary_prefix - 1) == 0;
}

}  // namespace server2
}  // namespace http
