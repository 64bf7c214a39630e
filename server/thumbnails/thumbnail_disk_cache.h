// Made thumbnails and previews kept on disk, so each is decoded once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace http {
namespace server2 {

// One file per picture in a private folder (0700, files 0600), named by a
// digest of the source's real path, device, inode, size, modification time
// and the side: a changed source gets a new name, and the old file ages out.
// The folder's bytes are bounded; the files least recently read go first.
class thumbnail_disk_cache {
public:
  static constexpr std::uint64_t default_bytes = 512ull << 20;

  // $XDG_CACHE_HOME/Fendrel/thumbnails, or ~/.cache/Fendrel/thumbnails.
  static std::string default_folder();

  // Makes the folder when missing. Without a usable folder of our own (made
  // by another user, a link, not creatable) nothing is kept: every get()
  // misses and put() keeps nothing.
  thumbnail_disk_cache(std::string folder, std::uint64_t most_bytes);

  bool usable() const { return usable_; }

  // The name of a source file's picture of `side` pixels.
  static std::string key(const std::string& real_path, const struct stat& st, unsigned side);

  // The kept picture of `key`; false when there is none.
  bool get(const std::string& key, std::string& out);
  // Keeps `bytes` under `key`: written under a temporary name and renamed,
  // so a reader never sees half a file. Then trims the folder to its bound.
  void put(const std::string& key, const std::string& bytes);

  // Bytes of the kept files as last counted.
  std::uint64_t bytes();

private:
  // Counts the folder once, then trims it when over the bound. Under mutex_.
  void trim_locked();

  std::string folder_;
  std::uint64_t most_bytes_;
  bool usable_ = false;
  std::mutex mutex_;
  bool counted_ = false;
  std::uint64_t bytes_ = 0;
};

} // namespace server2
} // namespace http
