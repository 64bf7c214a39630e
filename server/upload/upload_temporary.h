// Names of the files an upload writes to before it is complete.
#pragma once

#include <cstring>
#include <string>

namespace http {
namespace server2 {

// Hidden and numbered by the upload; listing pages and archives leave them
// out, visitors can neither make nor read them.
constexpr char upload_temporary_prefix[] = ".fendrel-upload-";
// The temporary files of PUT bodies begin so; other kinds of upload keep
// state of their own under the same first prefix.
constexpr char put_temporary_prefix[] = ".fendrel-upload-put-";

inline bool is_upload_temporary(const char* name) {
  return std::strncmp(name, upload_temporary_prefix, sizeof upload_temporary_prefix - 1) == 0;
}

inline bool is_put_temporary(const char* name) {
  return std::strncmp(name, put_temporary_prefix, sizeof put_temporary_prefix - 1) == 0;
}

// Whether a segment of the decoded request path `path` is such a name.
inline bool names_upload_temporary(const std::string& path) {
  // The prefix holds no "/": a match never runs into the next segment.
  for (std::size_t start = 0;;) {
    if (is_upload_temporary(path.c_str() + start))
      return true;
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      return false;
    start = slash + 1;
  }
}

}  // namespace server2
}  // namespace http
