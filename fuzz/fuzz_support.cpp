// Scratch folders for the harnesses that read files.
#include "fuzz_support.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace fuzz {

namespace {

// Keeps one scratch folder per process: the first request creates it, and a normal exit deletes
// it.
std::string g_scratch;

void remove_scratch() {
  boost::system::error_code ec;
  if (!g_scratch.empty())
    fs::remove_all(g_scratch, ec);
}

} // namespace

std::string scratch_folder(const char* tag) {
  // Later calls ignore `tag` and get the first folder.
  if (!g_scratch.empty())
    return g_scratch;
  struct stat st;
  const std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/fendrel-fuzz-" + tag + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so `pattern` then holds the real path.
  if (!::mkdtemp(&pattern[0])) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_scratch = pattern;
  std::atexit(remove_scratch);
  return g_scratch;
}

void empty_folder(const std::string& folder) {
  boost::system::error_code ec;
  // Errors end the loop silently, so a missing folder counts as empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    fs::remove_all(it->path(), ec);
}

} // namespace fuzz
