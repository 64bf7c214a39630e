// Reading small files that must be regular files.
#include "common/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fendrel {

bool read_regular_file(const std::string& path, std::string& contents) {
  // O_NONBLOCK makes opening a FIFO without a writer return at once, so fstat can then reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[16384];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Chunks appended before the failure stay in contents, so only a true result means the text
      // is complete; an empty file also gives true.
      ok = false;
      break;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

} // namespace fendrel
