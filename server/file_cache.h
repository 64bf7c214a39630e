// Response bodies and headers of the shared folder, listing pages and embedded files, by path.
#pragma once

#include "server/httpd/request.h"

#include <boost/thread/shared_mutex.hpp>

#include <cstddef>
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
  // embedded data, which is static).
  struct body {
    const char* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> owner;
    bool mapped = false; // a file mapping: see release_pages

    // Lets the kernel take back the mapped pages of [from, to) once they were
    // sent; they stay in the page cache and fault back in when read again.
    // Does nothing for bodies in the process's own memory.
    void release_pages(std::size_t from, std::size_t to) const;
    // Maps the pages of [from, to) in one go instead of one fault at a time.
    // A range cut off by a truncated file is left alone: no signal, no error.
    void prefault_pages(std::size_t from, std::size_t to) const;
  };

  explicit file_cache(const std::string& root_folder);
  ~file_cache();
  file_cache(const file_cache&) = delete;
  file_cache& operator=(const file_cache&) = delete;

  // Whether a fresh entry exists for root_folder + path; a listing page older
  // than page_lifetime seconds is not fresh.
  bool has(const std::string& path);
  // The body of root_folder + path, or a null body.
  body get(const std::string& path);
  // Makes an entry under a full key unless one exists and `force` is false.
  // An existing key keeps its body and headers. Always true. A non-empty
  // `last_modified` (an HTTP-date) marks a file of the shared folder: its
  // headers also offer byte ranges and carry that date.
  bool add(const std::string& key, const void* data, std::size_t size,
           const std::string& content_type, bool force,
           std::shared_ptr<const void> owner = nullptr, bool mapped = false,
           const std::string& last_modified = std::string());
  // Makes the entry of a request path from the file system: the file's bytes
  // or the folder's listing page. Whether an entry now exists.
  bool add_path(const std::string& path);
  // Builds (or rebuilds, when stale) the listing page of a folder's request path.
  bool add_directory(const std::string& path);
  // Registers every embedded resource; runs before the server serves anything.
  void add_internal_regions();
  // Serves the local file `file_path` as root_folder + "/_external_" + url_path,
  // replacing any entry of that key. False leaves the previous entry.
  bool add_extern_file(const std::string& file_path, const std::string& url_path);

  // Under one shared hold of the entry lock: the headers of root_folder + path
  // (empty when absent) and, when `with_body`, its body.
  void lookup(const std::string& path, bool with_body, std::shared_ptr<const header_list>& headers,
              body& out);

  const std::string& root() const { return root_folder; }
  // The clock pages are aged by, in whole seconds; tests replace it.
  void set_clock(std::function<long()> clock);

private:
  struct region {
    const void* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> owner;
    bool mapped = false;
  };
  struct page {
    std::shared_ptr<const std::string> text;
    long built = 0;
  };

  // Insert under an exclusive hold of entry_lock; an existing key stays.
  void insert_locked(const std::string& key, const void* data, std::size_t size,
                     const std::string& content_type, std::shared_ptr<const void> owner,
                     bool mapped, const std::string& last_modified = std::string());

  std::string root_folder;
  std::map<std::string, region> regions;
  std::map<std::string, std::shared_ptr<const header_list>> entry_headers;
  std::map<std::string, int> static_keys;
  std::map<std::string, page> directory_pages;
  // Lock order: page_lock before entry_lock, never the other way round.
  boost::shared_mutex entry_lock;
  boost::shared_mutex page_lock;
  int page_lifetime;
  std::function<long()> clock_;
};

} // namespace server2
} // namespace http
