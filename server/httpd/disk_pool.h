// Threads that wait for the disk, so that the network loop never does.
#pragma once

#include "server/httpd/thread_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace httpd {

// A small pool sized for disks, not processors: a flood of cold reads queues
// here instead of taking the handler threads, and the loop only ever sends
// bytes the page cache already holds.
class disk_pool {
public:
  static constexpr int default_threads = 8;

  explicit disk_pool(int threads = default_threads);
  ~disk_pool();
  disk_pool(const disk_pool&) = delete;
  disk_pool& operator=(const disk_pool&) = delete;

  std::size_t thread_count() const { return threads_.thread_count(); }

  // Queues `task` for a disk thread. Once stop() was called, tasks still
  // queued run with `stopping` true and should return at once.
  void post(std::function<void(bool stopping)> task);
  // Makes queued tasks return at once, then waits for the running ones.
  void stop();

  // Bytes from `offset` on (at most `length`) that the page cache holds
  // without a gap, found without reading the file or waiting for the disk.
  static std::size_t resident_bytes(int fd, std::uint64_t offset, std::size_t length);

  // Waits until [offset, offset + length) of `fd` is in the page cache. The
  // bytes from `offset` now there; fewer than `length` when the file ends
  // first or cannot be read (`failed`).
  static std::size_t load(int fd, std::uint64_t offset, std::size_t length, bool& failed);

private:
  std::atomic<bool> stopping_{false};
  thread_pool threads_;
};

} // namespace httpd
