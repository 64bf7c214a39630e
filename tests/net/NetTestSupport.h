// Shared pieces of the download tests: a per-process scratch folder that is
// also the temporary folder and the log folder, and a progress recorder.
#pragma once

#include "net/NetWorkHelper.h"

#include <boost/filesystem.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

// The scratch folder of this test process (TMPDIR points below it).
boost::filesystem::path scratch();
// Files in the temporary folder, where the request variants keep their bodies.
std::vector<std::string> temporary_files();
// Everything logged so far.
std::string log_text();
std::string read_file(const boost::filesystem::path& path);

// Records every progress call; can cancel at a given call.
class progress_log {
public:
  typedef std::array<long long, 3> call; // content length, readed, code

  // A progress function that returns false on call number `cancel_at` (1-based).
  static http2::progress_function make(const std::shared_ptr<progress_log>& log,
                                       int cancel_at = 0) {
    return [log, cancel_at](unsigned int length, unsigned int readed, int code) {
      std::lock_guard<std::mutex> lock(log->mutex_);
      log->calls_.push_back({length, readed, code});
      return !(cancel_at > 0 && static_cast<int>(log->calls_.size()) == cancel_at);
    };
  }
  std::vector<call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

private:
  std::mutex mutex_;
  std::vector<call> calls_;
};

} // namespace nettest
