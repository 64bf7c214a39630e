// Resumable uploads on disk: a data file and its state beside it in the target folder, and the known ones in memory.
#pragma once

#include "server/upload/stale_temporaries.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace http {
namespace server2 {

// An unfinished upload `id` is the hidden data file ".fendrel-upload-tus-<id>"
// (its size is the offset reached, its modification time the last write) and
// ".fendrel-upload-tus-<id>.info" (length and file name), both in the folder
// the file will land in, so an upload survives a restart of the server.
// Uploads whose last write is older than `lifetime` are removed: at start by
// the uploads' sweep of the share (stale_files()), then every hour those known.
class tus_store {
public:
  static constexpr std::size_t max_unfinished = 64;
  static constexpr std::chrono::hours lifetime{24};

  // What one upload's requests share while it lives.
  struct entry {
    std::mutex mutex;
    // Raised by each PATCH that takes the upload over, by DELETE and by the
    // completion: a request that sees another value stops writing.
    std::uint64_t generation = 0;
    std::string folder; // decoded request path, ending in "/"
  };
  using entry_ptr = std::shared_ptr<entry>;

  struct state {
    std::uint64_t length = 0;
    std::string name;
    std::uint64_t offset = 0;
    std::time_t modified = 0;
    std::time_t expires() const;
  };

  // `root`: the shared folder as the file cache holds it ("" for "/").
  // Starts the hourly pass.
  explicit tus_store(std::string root);
  ~tus_store();
  tus_store(const tus_store&) = delete;
  tus_store& operator=(const tus_store&) = delete;

  // 32 lowercase hex digits from the kernel's random source.
  static std::string new_id();
  static bool valid_id(const std::string& id);
  static std::string data_name(const std::string& id);
  static std::string state_name(const std::string& id);

  // Makes the state and an empty data file of `id` in the folder `dir`;
  // 0 or the errno.
  static int create(int dir, const std::string& id, std::uint64_t length, const std::string& name);
  // Reads the state of `id`; false when it is missing or broken, or has
  // expired (then its files are removed).
  static bool load(int dir, const std::string& id, state& out);
  // Removes both files of `id`.
  static void remove(int dir, const std::string& id);

  // Registers a new upload, or nullptr when `max_unfinished` are known.
  entry_ptr reserve(const std::string& folder, const std::string& id);
  // The entry of an upload found on disk, registered when it was not.
  entry_ptr find(const std::string& folder, const std::string& id);
  // The upload is finished or removed.
  void drop(const std::string& id);
  std::size_t unfinished();

  // The rule for the sweep at start: an expired upload's files (and half a
  // pair once as old) are stale; an upload that goes on is registered.
  stale_rule stale_files();
  // Looks at the uploads known; the hourly pass.
  void sweep_known();

private:
  void run();

  const std::string root_;
  std::mutex mutex_;
  std::map<std::string, entry_ptr> known_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

} // namespace server2
} // namespace http
