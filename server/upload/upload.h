// Uploads into the shared folder: OPTIONS and PUT, never overwriting, never outside the share.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"
#include "server/httpd/thread_pool.h"
#include "server/upload/stale_temporaries.h"
#include "server/upload/upload_temporary.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http {
namespace server2 {

class file_cache;

// How much of the server uploads may take.
struct upload_limits {
  // Uploads under way at once; the next one is answered 503.
  std::size_t most_at_once = 16;
  // An upload that brings fewer bytes a second than this, on average over
  // each `rate_window`, is ended.
  std::size_t slowest_rate = 1024;
  std::chrono::milliseconds rate_window = std::chrono::minutes(1);
  // Descriptors kept free for accepting and serving others: an upload that
  // would leave fewer is answered 503.
  std::size_t descriptor_reserve = 64;
};

// Stores PUT bodies as new files of the shared folder. A body goes to a
// hidden temporary file in the target folder, which becomes the file only
// once it is complete and flushed; every failure removes it. Disk writes run
// on writer threads of its own, never on the network thread nor on the
// handler pool, so a slow disk holds up uploads only.
class upload_service {
public:
  static constexpr const char* allowed_methods = "GET, HEAD, PUT, OPTIONS";

  // Stale temporary files of an earlier run are swept away meanwhile: PUT
  // bodies, and what `more_stale` calls stale (each file of another kind
  // of upload is shown to it once).
  explicit upload_service(file_cache& cache, upload_limits limits = {},
                          std::vector<stale_rule> more_stale = {}, int writers = 2);
  ~upload_service();
  upload_service(const upload_service&) = delete;
  upload_service& operator=(const upload_service&) = delete;

  // 204 with the methods allowed.
  void options(const httpd::request& request, httpd::connection_ptr connection);
  // Answers 201 once the body is stored, or refuses it; runs on a handler thread.
  void put(const httpd::request& request, httpd::connection_ptr connection);

  // Finishes the writes under way and takes no more; the server's loop has
  // stopped. Before the HTTP layer goes away. Safe to call twice.
  void stop();

  // Queues `task` for a writer thread; false (and `task` dropped) once stopped.
  bool post(std::function<void()> task);

  // A file name an upload may create: not empty, not "." or "..", no "/" or
  // "\", no control byte, at most 255 bytes, not an upload's temporary name.
  static bool valid_name(const std::string& name);
  // "name (n).ext" (the extension from the last dot, a leading dot is none);
  // n = 0 gives the name itself. The stem is shortened (by whole UTF-8
  // characters) so the result fits 255 bytes; empty when it cannot.
  static std::string numbered_name(const std::string& name, unsigned n);

  // An upload's place among those under way, or false (503 answered, with
  // `extra` headers).
  bool enter(httpd::connection& connection, const std::vector<httpd::response_header>& extra = {});
  void leave();

  file_cache& cache;
  const upload_limits limits;

private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> stopping_{false};
  httpd::thread_pool writers_;
};

// Moves `from` to `to` in the folder `dir` unless `to` exists (any kind of
// entry): 0 or the error. File systems without RENAME_NOREPLACE take a hard
// link instead; `link_only` takes that way at once.
int rename_no_replace(int dir, const std::string& from, const std::string& to,
                      bool link_only = false);

} // namespace server2
} // namespace http
