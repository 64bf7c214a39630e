// Request targets through the file server's decoding: whatever a client sends,
// an accepted path stays inside the shared folder and names one cache key.
#include "fuzz_support.h"

#include "server/files/connection_handler.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  std::string path;
  if (!http::server2::connection_handler::decode_path(target, path))
    return 0;

  FUZZ_CHECK(!path.empty() && path[0] == '/');
  FUZZ_CHECK(path.find('\0') == std::string::npos);
  // Segment by segment: no ".", no "..", no empty one but a final one.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string segment = path.substr(start, end - start);
    FUZZ_CHECK(segment != "." && segment != "..");
    FUZZ_CHECK(!segment.empty() || end == path.size());
    start = end + 1;
  }
  // Seen by the file system: the path never leaves the shared folder.
  const boost::filesystem::path root("/srv/share");
  const std::string joined = (root.string() + path);
  const std::string normal = boost::filesystem::path(joined).lexically_normal().string();
  FUZZ_CHECK(normal.compare(0, root.string().size(), root.string()) == 0);
  FUZZ_CHECK(normal.size() == root.string().size() || normal[root.string().size()] == '/');
  return 0;
}
