// "?thumb" and "?preview": answers from the disk cache or from thumbnailer processes, off the network loop.
#pragma once

#include "server/httpd/connection.h"
#include "server/thumbnails/thumbnail_disk_cache.h"
#include "server/thumbnails/thumbnailer_process.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace server2 {

// Thumbnails (within 320 px) and previews (within 2048 px) of the pictures
// and videos of the shared folder, as JPEG. Requests wait in one queue;
// as many workers as the machine has cores each drive one thumbnailer
// process, and requests for the same picture arriving together wait for one
// decoding. Handlers run on the handler pool; answers go out from workers.
class thumbnail_service {
public:
  struct settings {
    thumbnailer_limits limits;
    std::string cache_folder = thumbnail_disk_cache::default_folder();
    std::uint64_t cache_bytes = thumbnail_disk_cache::default_bytes;
    unsigned workers = 0;            // 0: one per core
    std::size_t most_waiting = 256;  // requests waiting beyond it get 503
  };
  // The thumbnailer beside the running program (../lib/fendrel/), the
  // user's cache folder, the default limits.
  static settings defaults();

  thumbnail_service(std::string root_folder, settings config);
  // Stops the workers and their processes; waiting requests get 503.
  ~thumbnail_service();
  thumbnail_service(const thumbnail_service&) = delete;
  thumbnail_service& operator=(const thumbnail_service&) = delete;

  // True when the raw target is a path followed by exactly "?thumb" or
  // "?preview": `path_target` is the target without it, `side` the size.
  static bool asks_for_picture(const std::string& target, std::string& path_target, unsigned& side);
  // The answer when thumbnails are off: 404.
  static void answer_off(httpd::connection& connection, bool with_body);

  // Answers a GET or HEAD of `path_target` at `side` pixels; on a handler
  // pool thread.
  void answer(const httpd::request& request, const std::string& path_target, unsigned side,
              bool with_body, httpd::connection_ptr connection);

  // Ends the workers and their processes; harmless when repeated.
  void stop();

  // For tests: requests waiting now, pictures decoded so far, thumbnailer
  // processes that crashed or overran.
  std::size_t waiting();
  std::size_t decoded() const { return decoded_; }
  std::size_t crashes() const { return crashes_; }
  thumbnail_disk_cache& disk_cache() { return cache_; }

private:
  struct waiter {
    httpd::connection_ptr connection;
    bool with_body;
  };
  struct job {
    int fd = -1;
    source_kind source = source_kind::picture;
    unsigned side = 0;
    std::string key;
    std::string etag;
    std::vector<waiter> waiters;
  };

  void work(thumbnailer_process& process);
  void finish(const std::shared_ptr<job>& done, bool made, const std::string& bytes);
  // Under mutex_: remembers a source that cannot be made.
  void remember_bad_locked(const std::string& key);

  std::string root_;
  settings config_;
  thumbnail_disk_cache cache_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<job>> queue_;
  std::map<std::string, std::shared_ptr<job>> pending_; // queued or being made, by key
  std::size_t waiting_ = 0;
  std::set<std::string> bad_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<thumbnailer_process>> processes_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> decoded_{0};
  std::atomic<std::size_t> crashes_{0};
};

} // namespace server2
} // namespace http
