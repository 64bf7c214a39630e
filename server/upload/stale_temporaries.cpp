// The sweep of stale upload temporary files: one walk of the shared folder, off the network loop.
#include "server/upload/stale_temporaries.h"

#include "common/Logger.h"
#include "server/upload/upload_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace http {
namespace server2 {

namespace {

// File systems of the kernel's own: nothing was ever uploaded there, and
// walking them costs much and tells nothing.
bool kernel_file_system(int fd) {
  struct statfs fs {};
  // A file system that cannot be queried is skipped like the kernel's own.
  if (::fstatfs(fd, &fs) != 0)
    return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
  case PROC_SUPER_MAGIC:
  case SYSFS_MAGIC:
  case DEVPTS_SUPER_MAGIC:
  case CGROUP_SUPER_MAGIC:
  case CGROUP2_SUPER_MAGIC:
  case DEBUGFS_MAGIC:
  case TRACEFS_MAGIC:
  case SECURITYFS_MAGIC:
  case BPF_FS_MAGIC:
  case PSTOREFS_MAGIC:
  case SELINUX_MAGIC:
  case EFIVARFS_MAGIC:
    return true;
  default:
    return false;
  }
}

// Walks depth first: folder() lists one level, hands temporary names to temporary() and then
// descends. Rules and stop flag are references and must outlive the walk.
struct sweep {
  const std::vector<stale_rule>& rules;
  const std::atomic<bool>& stop;
  unsigned deepest;
  std::size_t removed = 0;

  // Takes `fd`, an open folder.
  void folder(int fd, unsigned depth) {
    if (kernel_file_system(fd)) {
      ::close(fd);
      return;
    }
    // On success the stream owns `fd`, which stays usable until closedir().
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    std::vector<std::string> below;
    while (!stop) {
      const dirent* entry = ::readdir(dir);
      if (!entry)
        break;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        continue;
      if (is_upload_temporary(name)) {
        // Matching names are never descended into, even if they are folders.
        temporary(fd, name);
        continue;
      }
      // Some file systems report no type; O_DIRECTORY in the openat() below then rejects whatever
      // is not a folder.
      if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
        below.emplace_back(name);
    }
    // One descriptor per level: the listing is closed before going down.
    const int parent = ::dup(fd);
    ::closedir(dir);
    if (parent < 0)
      return;
    for (const auto& name : below) {
      // The root has depth 0, so `deepest` 0 sweeps the root alone and 1 also its direct
      // subfolders.
      if (stop || depth + 1 > deepest)
        break;
      // O_NOFOLLOW keeps symbolic links from leading out of the tree or round in circles.
      const int child = ::openat(parent, name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (child >= 0)
        folder(child, depth + 1);
    }
    ::close(parent);
  }

  void temporary(int fd, const char* name) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return;
    // The first rule that matches decides; the entry is tried once, even if the unlink fails.
    for (const auto& rule : rules) {
      if (!rule(fd, name, st))
        continue;
      if (::unlinkat(fd, name, 0) == 0)
        ++removed;
      return;
    }
  }
};

} // namespace

stale_rule stale_put_bodies(long seconds) {
  return [seconds](int, const char* name, const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Strictly older: with 3600, an age of 3600 s stays and 3601 s goes. A modification time in
    // the future gives a negative age and stays.
    return is_put_temporary(name) && S_ISREG(st.st_mode) && now.tv_sec - st.st_mtim.tv_sec > seconds;
  };
}

std::size_t sweep_stale_temporaries(const std::string& root, const std::vector<stale_rule>& rules,
                                    const std::atomic<bool>& stop, unsigned deepest) {
  // An empty root stands for "/", as open() fails on an empty path.
  const int fd = ::open(root.empty() ? "/" : root.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return 0;
  sweep walk{rules, stop, deepest};
  // folder() takes over `fd` and closes it, so there is no close here.
  walk.folder(fd, 0);
  if (walk.removed > 0)
    Logger::notify("upload: stale temporary files removed:", walk.removed);
  return walk.removed;
}

} // namespace server2
} // namespace http
