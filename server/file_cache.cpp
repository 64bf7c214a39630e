// File cache: files read or mapped once, listing pages aged by a clock, embedded and external files.
#include "server/file_cache.h"

#include "common/Logger.h"
#include "server/mime_types.h"
#include "server/resouces_sources.h"

#include <boost/thread/locks.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace http {
namespace server2 {

namespace {

using shared_hold = boost::shared_lock<boost::shared_mutex>;
using upgrade_hold = boost::upgrade_lock<boost::shared_mutex>;
using exclusive_upgrade = boost::upgrade_to_unique_lock<boost::shared_mutex>;
using exclusive_hold = boost::unique_lock<boost::shared_mutex>;

// Files up to this size are copied into memory the process owns: a mapping
// per small file would use up the process's mapping count, and the copy
// cannot be cut short by a later truncation of the file.
constexpr std::size_t kCopyLimit = 16 * 1024;

template <typename... Args>
void log_warning(const Args&... args) {
  if (Logger::hasInited())
    Logger::instance()->log(Logger::level_warning, args...);
}

// The path as a log line may show it: control bytes from a request target
// written as \xNN, so a target cannot break the line and forge others.
std::string printable(const std::string& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// A read-only private mapping of a whole file, unmapped by its last owner.
struct mapping {
  mapping(void* a, std::size_t n) : address(a), size(n) {}
  ~mapping() { ::munmap(address, size); }
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;
  void* address;
  std::size_t size;
};

class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

enum class load_result { ok, open_failed, empty, map_failed };

struct loaded {
  const void* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const void> owner;
  bool mapped = false;
  std::time_t modified = 0;
};

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), built by hand: strftime
// would follow the process's locale.
std::string http_date(std::time_t when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  if (!::gmtime_r(&when, &t) || t.tm_year + 1900 > 9999 || t.tm_year + 1900 < 0)
    return std::string();
  char text[32];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

bool read_all(int fd, char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break; // the file shrank since its size was taken
    got += static_cast<std::size_t>(n);
  }
  return true;
}

load_result load_file(const std::string& path, loaded& out) {
  // Non-blocking, so that a FIFO in the shared folder cannot hang a pool thread.
  descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return load_result::open_failed;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end == 0)
    return load_result::empty;
  struct stat st {};
  if (end < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return load_result::map_failed;
  const auto size = static_cast<std::size_t>(end);
  out.modified = st.st_mtim.tv_sec;

  if (size <= kCopyLimit) {
    auto copy = std::make_shared<std::string>(size, '\0');
    std::size_t got = 0;
    if (!read_all(fd.get(), &(*copy)[0], size, got) || got == 0)
      return load_result::map_failed;
    copy->resize(got);
    out.data = copy->data();
    out.size = copy->size();
    out.owner = std::move(copy);
    return load_result::ok;
  }

  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED)
    return load_result::map_failed;
  // The bytes are only ever handed to the kernel by socket writes, which
  // report a page cut off by a later truncation as an error instead of
  // raising SIGBUS; nothing in the process reads them.
  out.data = address;
  out.size = size;
  out.owner = std::make_shared<mapping>(address, size);
  out.mapped = true;
  return load_result::ok;
}

// The file-name part's extension, dot included; empty without a dot and for "." and "..".
std::string extension_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(start);
  if (name == "." || name == "..")
    return std::string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

} // namespace

// Pages are counted on addresses, not offsets: a body may be a byte range
// that starts inside a page of its mapping.
void file_cache::body::release_pages(std::size_t from, std::size_t to) const {
  if (!mapped || to <= from)
    return;
  // Only whole pages after `from` are let go.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data) + from;
  const auto last = reinterpret_cast<std::uintptr_t>(data) + to;
  const std::uintptr_t start = (first + page - 1) / page * page;
  if (start >= last)
    return;
  ::madvise(reinterpret_cast<void*>(start), last - start, MADV_DONTNEED);
}

void file_cache::body::prefault_pages(std::size_t from, std::size_t to) const {
  to = std::min(to, size);
  if (!mapped || to <= from)
    return;
#ifdef MADV_POPULATE_READ
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data) + from;
  const auto last = reinterpret_cast<std::uintptr_t>(data) + to;
  const std::uintptr_t start = first / page * page;
  ::madvise(reinterpret_cast<void*>(start), last - start, MADV_POPULATE_READ);
#endif
}

file_cache::file_cache(const std::string& root)
    : root_folder(root), page_lifetime(60), clock_(&resources::get_current_seconds) {}

file_cache::~file_cache() = default;

void file_cache::set_clock(std::function<long()> clock) {
  clock_ = std::move(clock);
}

bool file_cache::has(const std::string& path) {
  const std::string key = root_folder + path;
  {
    shared_hold entries(entry_lock);
    if (regions.find(key) == regions.end())
      return false;
  }
  // entry_lock is released first: page_lock is never taken while holding it.
  shared_hold pages(page_lock);
  const auto it = directory_pages.find(key);
  return it == directory_pages.end() || clock_() - it->second.built <= page_lifetime;
}

file_cache::body file_cache::get(const std::string& path) {
  const std::string key = root_folder + path;
  shared_hold entries(entry_lock);
  const auto it = regions.find(key);
  if (it == regions.end())
    return body();
  return body{static_cast<const char*>(it->second.data), it->second.size, it->second.owner,
              it->second.mapped};
}

void file_cache::lookup(const std::string& path, bool with_body,
                        std::shared_ptr<const header_list>& headers, body& out) {
  const std::string key = root_folder + path;
  shared_hold entries(entry_lock);
  const auto h = entry_headers.find(key);
  headers = h == entry_headers.end() ? nullptr : h->second;
  if (!with_body)
    return;
  const auto r = regions.find(key);
  out = r == regions.end()
            ? body()
            : body{static_cast<const char*>(r->second.data), r->second.size, r->second.owner,
                   r->second.mapped};
}

void file_cache::insert_locked(const std::string& key, const void* data, std::size_t size,
                               const std::string& content_type, std::shared_ptr<const void> owner,
                               bool mapped, const std::string& last_modified) {
  regions.emplace(key, region{data, size, std::move(owner), mapped});
  auto headers = std::make_shared<header_list>(header_list{
      {"Connection", "close"},
      {"Content-Type", content_type.empty() ? "x-application/octet-stream" : content_type},
      {"Content-Length", std::to_string(size)},
  });
  if (!last_modified.empty()) {
    headers->push_back({"Accept-Ranges", "bytes"});
    headers->push_back({"Last-Modified", last_modified});
  }
  entry_headers.emplace(key, std::move(headers));
}

bool file_cache::add(const std::string& key, const void* data, std::size_t size,
                     const std::string& content_type, bool force,
                     std::shared_ptr<const void> owner, bool mapped,
                     const std::string& last_modified) {
  upgrade_hold entries(entry_lock);
  if (!force && regions.find(key) != regions.end())
    return true;
  exclusive_upgrade exclusive(entries);
  insert_locked(key, data, size, content_type, std::move(owner), mapped, last_modified);
  return true;
}

bool file_cache::add_path(const std::string& path) {
  const std::string key = root_folder + path;
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) {
    Logger::notify("File nost exist:", printable(key));
    return false;
  }
  if (S_ISDIR(st.st_mode))
    return add_directory(path);
  // Devices and FIFOs are never served; opening one can have effects of its own.
  if (!S_ISREG(st.st_mode)) {
    log_warning("mmap file failed:", printable(key));
    return false;
  }

  loaded file;
  switch (load_file(key, file)) {
  case load_result::open_failed:
    Logger::notify("File open failed:", printable(key));
    return false;
  case load_result::empty:
    Logger::notify("File is empty:", printable(key));
    log_warning("mmap file failed:", printable(key));
    return false;
  case load_result::map_failed:
    log_warning("mmap file failed:", printable(key));
    return false;
  case load_result::ok:
    break;
  }
  const std::string extension = extension_of(path);
  const std::string type = extension.empty() ? std::string() : mime_types::extension_to_type(extension);
  return add(key, file.data, file.size, type, false, std::move(file.owner), file.mapped,
             http_date(file.modified));
}

bool file_cache::add_directory(const std::string& path) {
  upgrade_hold upgradable(page_lock);
  exclusive_upgrade pages(upgradable);
  const std::string key = root_folder + path;
  const long now = clock_();

  const auto found = directory_pages.find(key);
  const bool is_new = found == directory_pages.end();
  if (!is_new && now - found->second.built <= page_lifetime) {
    // Rebuilt by another request while this one waited for the lock: a page
    // is built at most once per lifetime, however many requests arrive.
    shared_hold entries(entry_lock);
    if (regions.find(key) != regions.end())
      return true;
  }

  auto text = std::make_shared<std::string>();
  resources::build_directory_content(root_folder, path, *text);
  directory_pages[key] = page{text, now};
  static_keys.emplace(key, 1);

  if (!is_new) {
    exclusive_hold entries(entry_lock);
    const auto it = regions.find(key);
    if (it != regions.end()) {
      // The old text lives on in the responses still sending it.
      it->second = region{text->data(), text->size(), text, false};
      auto headers = std::make_shared<header_list>(*entry_headers[key]);
      for (auto& header : *headers) {
        if (header.name == "Content-Length")
          header.value = std::to_string(text->size());
      }
      entry_headers[key] = std::move(headers);
      return true;
    }
  }
  return add(key, text->data(), text->size(), "text/html", false, text);
}

void file_cache::add_internal_regions() {
  for (const auto* row = resources::get_internal_resources(); row && row->data; ++row) {
    const std::string path = row->path;
    const std::string key = path == "/scripts/customer.js"
                                ? root_folder + "/_external_" + path
                                : root_folder + "/_internal_" + path;
    static_keys[key] = 1;
    add(key, row->data, row->size, mime_types::extension_to_type(extension_of(key)), false);
  }
}

bool file_cache::add_extern_file(const std::string& file_path, const std::string& url_path) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return false;
  loaded file;
  if (load_file(file_path, file) != load_result::ok)
    return false;
  const std::string extension = extension_of(url_path);
  const std::string type = extension.empty() ? std::string() : mime_types::extension_to_type(extension);
  const std::string key = root_folder + "/_external_" + url_path;
  {
    upgrade_hold upgradable(page_lock);
    exclusive_upgrade pages(upgradable);
    const auto it = static_keys.find(key);
    if (it != static_keys.end() && it->second == 1)
      static_keys.erase(it);
  }
  // Replaced under one exclusive hold, so no request sees the key missing.
  // The old body is freed by its last owner, possibly a response still sending it.
  exclusive_hold entries(entry_lock);
  regions.erase(key);
  entry_headers.erase(key);
  insert_locked(key, file.data, file.size, type, std::move(file.owner), file.mapped);
  return true;
}

} // namespace server2
} // namespace http
