// Disk threads: residency checks through mincore, and reads that fill the page cache.
#include "server/httpd/disk_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace httpd {

namespace {

std::uint64_t page_size() {
  static const std::uint64_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::uint64_t>(value) : 4096u;
  }();
  return size;
}

// Pieces a load reads at a time; the copy is thrown away, only the page
// cache it fills matters.
constexpr std::size_t kLoadPiece = 256 * 1024;

} // namespace

disk_pool::disk_pool(int threads) : threads_(threads) {}

disk_pool::~disk_pool() {
  stop();
}

void disk_pool::post(std::function<void(bool stopping)> task) {
  threads_.post([this, task = std::move(task)] { task(stopping_.load()); });
}

void disk_pool::stop() {
  stopping_ = true;
  threads_.join();
}

std::size_t disk_pool::resident_bytes(int fd, std::uint64_t offset, std::size_t length) {
  if (fd < 0 || length == 0)
    return 0;
  const std::uint64_t page = page_size();
  const std::uint64_t start = offset / page * page;
  const std::size_t span = static_cast<std::size_t>(offset - start) + length;
  // A mapping that is never touched: it only lets mincore see the file's
  // pages, so a file cut short meanwhile cannot fault here.
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (map == MAP_FAILED)
    return 0;
  const std::size_t pages = static_cast<std::size_t>((span + page - 1) / page);
  std::vector<unsigned char> present(pages);
  std::size_t whole = 0;
  if (::mincore(map, span, present.data()) == 0) {
    while (whole < pages && (present[whole] & 1))
      ++whole;
  }
  ::munmap(map, span);
  const std::uint64_t covered = whole * page;
  if (covered <= offset - start)
    return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, covered - (offset - start)));
}

std::size_t disk_pool::load(int fd, std::uint64_t offset, std::size_t length, bool& failed) {
  failed = false;
  if (length == 0)
    return 0;
  // The whole range is asked for at once, so the disk can work on it while
  // the pieces below wait in turn.
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  thread_local std::unique_ptr<char[]> scratch(new char[kLoadPiece]);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t piece = std::min(kLoadPiece, length - done);
    if (resident_bytes(fd, offset + done, piece) == piece) {
      done += piece;
      continue;
    }
    const ssize_t n = ::pread(fd, scratch.get(), piece, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      failed = n < 0;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

} // namespace httpd
