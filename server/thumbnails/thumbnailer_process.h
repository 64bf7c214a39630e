// One thumbnailer child process as the server sees it: started on demand, asked, killed when it overruns.
#pragma once

#include "server/thumbnails/thumbnail_protocol.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace http {
namespace server2 {

// What a thumbnailer process may use for one picture.
struct thumbnailer_limits {
  std::string program;                      // the fendrel-thumbnailer executable
  std::uint64_t memory_bytes = 1ull << 30;  // address space of the process
  unsigned cpu_ms = 20000;                  // CPU time per picture
  std::chrono::milliseconds wall{30000};    // time per picture, as the server waits
};

// Owned by one worker thread of the thumbnail service; not thread-safe but
// for interrupt(), which may come from any thread.
class thumbnailer_process {
public:
  enum class outcome {
    made,        // `out` holds the JPEG
    refused,     // not a picture we read, damaged or too large; `out` says which
    crashed,     // the process died or overran its limits; it is gone
    unavailable, // no process could be started, or the service is stopping
  };

  explicit thumbnailer_process(thumbnailer_limits limits);
  ~thumbnailer_process();
  thumbnailer_process(const thumbnailer_process&) = delete;
  thumbnailer_process& operator=(const thumbnailer_process&) = delete;

  // Makes the picture of the open file `fd` within `side` pixels, starting a
  // process first when none runs. Never waits past the wall-clock limit.
  outcome make(int fd, source_kind source, unsigned side, std::string& out);

  // Ends a make() in progress (as unavailable) and every later one.
  void interrupt();

  // The running process, or -1; for tests and logs.
  pid_t pid() const { return pid_; }

private:
  bool start();
  void end_process();
  // Reads exactly `size` bytes before `deadline`; false on end, error or time.
  bool read_exactly(void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

  thumbnailer_limits limits_;
  pid_t pid_ = -1;
  int channel_ = -1;
  int wake_ = -1; // eventfd written by interrupt()
  std::atomic<bool> stopping_{false};
};

} // namespace server2
} // namespace http
