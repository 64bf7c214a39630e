// Made thumbnails and previews kept on disk: a private folder, digest names, a byte bound.
#include "server/thumbnails/thumbnail_disk_cache.h"

#include "common/Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace http {
namespace server2 {

namespace {

constexpr char kSuffix[] = ".jpg";

// A folder of ours, private: made when missing (0700), refused when it is a
// link, someone else's, or open to others and not ours to close.
bool private_folder(const std::string& path) {
  // An existing entry is accepted for now, since the checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st {};
  // lstat() describes a link itself, not its target, so a link to a directory fails S_ISDIR.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return false;
  return true;
}

// The 32 characters are the hex digits key() makes from 16 bytes, so a kept name has 36 characters
// with the suffix. The length is tested first, which keeps name + 32 inside the string.
bool cache_name(const char* name) {
  const std::size_t length = std::strlen(name);
  return length == 32 + sizeof kSuffix - 1 && std::strcmp(name + 32, kSuffix) == 0;
}

} // namespace

std::string thumbnail_disk_cache::default_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base;
  // A relative value is ignored and HOME is tried instead. When neither is absolute, the empty
  // result makes the constructor leave the cache unusable.
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
      return std::string();
    base = std::string(home) + "/.cache";
  }
  return base + "/Fendrel/thumbnails";
}

thumbnail_disk_cache::thumbnail_disk_cache(std::string folder, std::uint64_t most_bytes)
    : folder_(std::move(folder)), most_bytes_(most_bytes) {
  if (folder_.empty() || folder_[0] != '/')
    return;
  // Every level from the first missing one down is made private; the last
  // two (Fendrel and thumbnails) always are.
  std::size_t at = 1;
  // The search starts past the root slash: "/a/b/c" makes "/a" and "/a/b" here, and
  // private_folder() makes the last level.
  while ((at = folder_.find('/', at)) != std::string::npos) {
    const std::string level = folder_.substr(0, at);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
      return;
    ++at;
  }
  const std::string parent = folder_.substr(0, folder_.rfind('/'));
  // The parent is checked first, and when it is refused the folder inside it is neither made nor
  // changed.
  usable_ = private_folder(parent) && private_folder(folder_);
  if (!usable_)
    Logger::notify("thumbnails: no private cache folder at ", folder_, "; pictures are made anew each time");
}

std::string thumbnail_disk_cache::key(const std::string& real_path, const struct stat& st, unsigned side) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 16);
  // The extra byte is the string's terminating zero, which separates the path from the fields
  // hashed after it.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(real_path.data()),
                            real_path.size() + 1);
  // Widening everything to 64 bits leaves no padding between the values, so equal inputs always
  // hash equal bytes.
  const std::uint64_t fields[] = {static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint64_t>(st.st_size),
                                  static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                                  side};
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(fields), sizeof fields);
  unsigned char digest[16];
  crypto_generichash_final(&state, digest, sizeof digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

// Takes no lock: put() renames complete files into place, and a file that trimming unlinks stays
// readable through a descriptor already open.
bool thumbnail_disk_cache::get(const std::string& key, std::string& out) {
  if (!usable_)
    return false;
  const std::string path = folder_ + "/" + key + kSuffix;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  struct stat st {};
  // An empty file or one above 64 MiB is a miss, which also bounds the allocation below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            st.st_size <= (64 << 20);
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read() may return less than asked, so it repeats until the size from fstat() is reached; an
    // early end or an error becomes a miss with `out` cleared.
    while (got < out.size()) {
      const ssize_t n = ::read(fd, &out[got], out.size() - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == out.size();
    // Read now: the oldest files by this time go first.
    if (ok)
      ::futimens(fd, nullptr);
  }
  ::close(fd);
  if (!ok)
    out.clear();
  return ok;
}

void thumbnail_disk_cache::put(const std::string& key, const std::string& bytes) {
  if (!usable_ || bytes.empty())
    return;
  const std::string path = folder_ + "/" + key + kSuffix;
  // The temporary lies in the same folder so that rename() stays within one filesystem and
  // replaces atomically. mkostemp() writes a unique name into the string, so simultaneous puts of
  // one key do not share a file.
  std::string temporary = folder_ + "/.tmp-XXXXXX";
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0)
    return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  // A short write, as on a full disk, fails here and the temporary is removed instead of being
  // renamed.
  const bool written = done == bytes.size() && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  // Only the accounting is locked; the writing above runs in parallel. The sum grows by each put
  // until a count of the folder replaces it.
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_ += bytes.size();
  trim_locked();
}

// Stays 0 until the first successful put(), even when the folder already holds files from an
// earlier run.
std::uint64_t thumbnail_disk_cache::bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void thumbnail_disk_cache::trim_locked() {
  // The first call always counts, to include files from earlier runs. The file just put is already
  // in the folder by then, and bytes_ is overwritten, so it is not counted twice.
  if (counted_ && bytes_ <= most_bytes_)
    return;
  struct kept {
    std::string name;
    // The modification time, which get() renews on every hit, so it serves as the time of last
    // use.
    timespec used;
    std::uint64_t size;
  };
  std::vector<kept> files;
  std::uint64_t total = 0;
  DIR* folder = ::opendir(folder_.c_str());
  if (!folder)
    return;
  const int folder_fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // A temporary left by a crash: old ones go, and nothing else counts.
    if (!cache_name(entry->d_name)) {
      // The hour spares temporaries that a put() may still be writing, since writing happens
      // outside mutex_.
      if (std::strncmp(entry->d_name, ".tmp-", 5) == 0 && st.st_mtime + 3600 < ::time(nullptr))
        ::unlinkat(folder_fd, entry->d_name, 0);
      continue;
    }
    total += static_cast<std::uint64_t>(st.st_size);
    files.push_back({entry->d_name, st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
  }
  // Set only after the folder could be opened; if the first opendir() fails, the next put() tries
  // to count again.
  counted_ = true;
  bytes_ = total;
  if (total > most_bytes_) {
    std::sort(files.begin(), files.end(), [](const kept& a, const kept& b) {
      return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    // Down to nine tenths, so the next few puts do not count the folder again.
    const std::uint64_t goal = most_bytes_ / 10 * 9;
    // With a bound of 1000 bytes, a total of 1001 is trimmed until at most 900 remain.
    for (const auto& file : files) {
      if (bytes_ <= goal)
        break;
      // A file that cannot be removed keeps its share of bytes_, and the loop goes on to the next
      // oldest.
      if (::unlinkat(folder_fd, file.name.c_str(), 0) == 0)
        bytes_ -= file.size;
    }
  }
  ::closedir(folder);
}

} // namespace server2
} // namespace http
