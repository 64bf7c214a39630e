// Temporary files that uploads of an earlier run left behind (the server was killed mid-upload).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace http {
namespace server2 {

// Whether the upload temporary file `name`, in the folder open as `folder`
// and with the status `st`, may go. Each kind of upload says which of its
// files are stale: PUT bodies once older than the stall limit, resumable
// uploads once expired.
using stale_rule = std::function<bool(int folder, const char* name, const struct stat& st)>;

// The rule for PUT bodies: a regular file of theirs not written to for `seconds`.
stale_rule stale_put_bodies(long seconds);

// Removes every upload temporary file below `root` (the shared folder, ""
// for "/") that one of the rules calls stale. Links are not followed, the
// kernel's own file systems (/proc, /sys …) are not entered, and folders
// deeper than `deepest` are left alone. Ends early once `stop` is set. How
// many files went.
std::size_t sweep_stale_temporaries(const std::string& root, const std::vector<stale_rule>& rules,
                                    const std::atomic<bool>& stop, unsigned deepest = 64);

} // namespace server2
} // namespace http
