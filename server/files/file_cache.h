// Response bodies and headers of the shared folder, listing pages and embedded files, by path.
#pragma once

#include "server/httpd/request.h"

#include <boost/thread/shared_mutex.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http {
namespace server2 {

// Keys are the root folder text followed directly by a request path. Bodies
// are shared: a response keeps the owner of the bytes it sends, so a rebuilt
// page or a replaced external file never frees bytes still on their way out.
class file_cache {
public:
  using header_list = std::vector<httpd::response_header_narrow>;

  // Bytes of one entry and the owner that keeps them valid (empty for
  // embedded data, which is static). A large file is not in memory: its body
  // is `size` bytes of the open file `fd` from `offset`, and the owner keeps
  // the descriptor open.
  struct body {
    const char* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> owner;
    int fd = -1;
    std::uint64_t offset = 0;
  };

  // Budget of cached files and listing pages of the shared folder: beyond
  // either bound, the least recently used ones are released (a response
  // still sending one keeps its bytes). Embedded and external files do not
  // count.
  // Large files hold an open descriptor each; those are also kept within a
  // share of the process's descriptor limit.
  static constexpr std::size_t default_files = 4096;
  static std::size_t default_bytes();
  // A cached file is compared with the disk when its last check is older.
  static constexpr long revalidate_ms = 1000;
  // Kept descriptors are looked at this often even when nobody asks for
  // their files, so a deleted file gives its space back.
  static constexpr std::chrono::milliseconds default_idle_check{60000};

  explicit file_cache(const std::string& root_folder);
  ~file_cache();
  file_cache(const file_cache&) = delete;
  file_cache& operator=(const file_cache&) = delete;

  // Whether a fresh entry exists for root_folder + path. Listing pages are
  // kept by their folder, not by path: fetch() finds them. `look_now`: as
  // for fetch().
  bool has(const std::string& path, bool look_now = false);
  // The body of root_folder + path, or a null body (always for a folder).
  body get(const std::string& path);
  // Makes an entry under a full key unless one exists and `force` is false.
  // An existing key keeps its body and headers. Always true. A non-empty
  // `last_modified` (an HTTP-date) marks a file of the shared folder: its
  // headers also offer byte ranges and carry that date. `validators` (ETag,
  // Cache-Control) end the entry's headers.
  bool add(const std::string& key, const void* data, std::size_t size,
           const std::string& content_type, bool force,
           std::shared_ptr<const void> owner = nullptr,
           const std::string& last_modified = std::string(), header_list validators = {});
  // Makes the entry of a request path from the file system: the file's bytes
  // or the folder's listing page. Whether an entry now exists.
  bool add_path(const std::string& path);
  // Builds the listing page of a folder's request path and keeps it as the
  // folder's page. False when the path names no folder.
  bool add_directory(const std::string& path);
  // Registers every embedded resource; runs before the server serves anything.
  void add_internal_regions();
  // Serves the local file `file_path` as root_folder + "/_external_" + url_path,
  // replacing any entry of that key. False leaves the previous entry.
  bool add_extern_file(const std::string& file_path, const std::string& url_path);

  // has(), add_path() and lookup() in one: false when the path cannot be
  // served; otherwise `headers` is set and, when `with_body`, `out` too.
  // `look_now`: a cached file is compared with the disk however recently it
  // was, as a request must that compares validators.
  bool fetch(const std::string& path, bool with_body, std::shared_ptr<const header_list>& headers,
             body& out, bool look_now = false);

  // Drops the entry of root_folder + path, a file or the page of the folder
  // it names, so the next request builds it from the disk.
  void forget(const std::string& path);

  // Drops the kept descriptors of files whose last link is gone (deleted, or
  // replaced by a rename), so their disk space comes back once the answers
  // sending them end. How many it dropped. May wait for the disk.
  std::size_t drop_deleted();
  // How often drop_deleted() should run; read when the server is made.
  void set_idle_check(std::chrono::milliseconds period) { idle_check_ = period; }
  std::chrono::milliseconds idle_check() const { return idle_check_; }

  // 0 keeps the default; takes effect with the next file cached.
  void set_budget(std::size_t files, std::size_t bytes);
  std::size_t cached_files();
  std::size_t cached_bytes();
  std::size_t cached_descriptors();

  // Under one shared hold of the entry lock: the headers of root_folder + path
  // (empty when absent, and for a folder) and, when `with_body`, its body.
  void lookup(const std::string& path, bool with_body, std::shared_ptr<const header_list>& headers,
              body& out);

  const std::string& root() const { return root_folder; }
  // The clock pages are aged by, in whole seconds; tests replace it.
  void set_clock(std::function<long()> clock);

private:
  // What a cached file was on disk when it was read, and how recently it
  // was used and compared with the disk.
  struct file_state {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    std::atomic<std::uint64_t> used{0};
    std::atomic<std::int64_t> checked_ms{0};
  };
  // A listing page: the request path it was built for (its links follow
  // it) and when, in the clock's seconds.
  struct page_state {
    std::string path;
    long built = 0;
  };
  struct region {
    const void* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> owner;
    int fd = -1; // a large file: read from the descriptor, `data` is null
    // Set for files and listing pages of the shared folder: those count in
    // the budget and are evicted; files are also checked against the disk.
    std::shared_ptr<file_state> file;
    std::shared_ptr<const page_state> page;
  };

  // Insert under an exclusive hold of entry_lock; an existing key stays.
  void insert_locked(const std::string& key, const void* data, std::size_t size,
                     const std::string& content_type, std::shared_ptr<const void> owner,
                     int fd, const std::string& last_modified = std::string(),
                     std::shared_ptr<file_state> file = nullptr, header_list validators = {});
  // The page of the folder `st` for the request path `path`: the kept one
  // when it is fresh and was built for that path, else one built now, which
  // replaces it. Paths to one folder (through links) share its one page.
  void fetch_page(const std::string& path, const struct stat& st, bool with_body,
                  std::shared_ptr<const header_list>& headers, body& out);
  // Whether the cached file `state` of `key` still is the file on disk;
  // drops the entry when it is not.
  bool still_current(const std::string& key, const std::shared_ptr<file_state>& state,
                     bool look_now);
  // Under an exclusive hold of entry_lock: erases a key and its accounting;
  // the body's owner goes to `released`, to be let go after the lock.
  void erase_locked(std::map<std::string, region>::iterator it,
                    std::vector<std::shared_ptr<const void>>& released);
  // Under an exclusive hold of entry_lock: releases the least recently used
  // files, never `keep`, until the cache is back well within its budget.
  void evict_locked(const std::string& keep, std::vector<std::shared_ptr<const void>>& released);
  // The key as a log line shows it: escaped, and its request path capped.
  std::string loggable(const std::string& key) const;

  std::string root_folder;
  std::map<std::string, region> regions;
  std::map<std::string, std::shared_ptr<const header_list>> entry_headers;
  std::map<std::string, int> static_keys;
  // Lock order: page_lock before entry_lock, never the other way round.
  boost::shared_mutex entry_lock;
  boost::shared_mutex page_lock;
  int page_lifetime;
  std::function<long()> clock_;
  // Files and pages of the shared folder in `regions`, their bytes, and the
  // budget; all under entry_lock.
  std::size_t file_count_ = 0;
  std::size_t file_bytes_ = 0;
  std::size_t budget_files_ = default_files;
  std::size_t budget_bytes_;
  // Entries holding a descriptor, and how many may.
  std::size_t descriptor_count_ = 0;
  std::size_t budget_descriptors_;
  std::atomic<std::uint64_t> use_tick_{0};
  std::chrono::milliseconds idle_check_ = default_idle_check;
};

} // namespace server2
} // namespace http
