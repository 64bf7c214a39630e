// Upkeep of the file cache that nobody's request drives: kept files deleted on disk.
#include "server/files/file_cache.h"

#include <boost/thread/locks.hpp>

#include <sys/stat.h>

namespace http {
namespace server2 {

std::size_t file_cache::drop_deleted() {
  // Found under a shared hold, so requests go on meanwhile; an entry replaced
  // in between is told apart by its state and stays.
  std::vector<std::pair<std::string, std::shared_ptr<file_state>>> gone;
  {
    boost::shared_lock<boost::shared_mutex> entries(entry_lock);
    for (const auto& entry : regions) {
      struct stat st {};
      if (entry.second.fd >= 0 && entry.second.file && ::fstat(entry.second.fd, &st) == 0 &&
          st.st_nlink == 0)
        gone.emplace_back(entry.first, entry.second.file);
    }
  }
  if (gone.empty())
    return 0;
  std::vector<std::shared_ptr<const void>> released;
  {
    boost::unique_lock<boost::shared_mutex> entries(entry_lock);
    for (const auto& g : gone) {
      const auto it = regions.find(g.first);
      if (it != regions.end() && it->second.file == g.second)
        erase_locked(it, released);
    }
  }
  // The descriptors close here, after the lock, unless an answer still sends them.
  return released.size();
}

} // namespace server2
} // namespace http
