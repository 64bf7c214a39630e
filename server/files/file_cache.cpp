// File cache: small files copied once, large ones kept open, listing pages aged by a clock, embedded and external files.
#include "server/files/file_cache.h"

#include "common/Logger.h"
#include "server/files/validators.h"
#include "server/files/mime_types.h"
#include "server/files/resouces_sources.h"

#include <boost/thread/locks.hpp>

#include <fcntl.h>
#include <sys/resource.h>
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

// Files up to this size are copied into memory the process owns: one system
// call less per answer than sending them from the file, and no descriptor
// held per small file. Larger ones are sent from an open descriptor.
constexpr std::size_t kCopyLimit = 16 * 1024;

template <typename... Args>
void log_warning(const Args&... args) {
  if (Logger::hasInited())
    Logger::instance()->log(Logger::level_warning, args...);
}

// Longest request path a log line shows: a client asking for long missing
// names must not be able to fill the log at the speed of its requests.
constexpr std::size_t kLoggedPathLimit = 256;

// The path as a log line may show it: control bytes from a request target
// written as \xNN, so a target cannot break the line and forge others; past
// `limit` bytes of text it is cut and ends in "…".
std::string printable(const std::string& path, std::size_t limit) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(path.size(), limit) + 4);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte >= 0x20 && byte != 0x7F;
    if (out.size() + (plain ? 1 : 4) > limit) {
      // Never end on half a UTF-8 sequence.
      std::size_t lead = out.size();
      while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80)
        --lead;
      if (lead > 0 && static_cast<unsigned char>(out[lead - 1]) >= 0xC0) {
        const auto first = static_cast<unsigned char>(out[lead - 1]);
        const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
        if (out.size() - (lead - 1) < length)
          out.resize(lead - 1);
      }
      return out + "\xE2\x80\xA6";
    }
    if (plain) {
      out += c;
      continue;
    }
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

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
  int fd = -1;
  struct stat st {};
};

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
  auto fd = std::make_shared<descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd->get() < 0)
    return load_result::open_failed;
  // The size comes from the same look as the state kept for revalidation: a
  // write landing after it changes the state, so the cut copy is replaced.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return load_result::map_failed;
  if (st.st_size == 0)
    return load_result::empty;
  const auto size = static_cast<std::size_t>(st.st_size);
  out.st = st;

  if (size <= kCopyLimit) {
    auto copy = std::make_shared<std::string>(size, '\0');
    std::size_t got = 0;
    if (!read_all(fd->get(), &(*copy)[0], size, got) || got == 0)
      return load_result::map_failed;
    copy->resize(got);
    out.data = copy->data();
    out.size = copy->size();
    out.owner = std::move(copy);
    return load_result::ok;
  }

  // Nothing of the file is mapped or read here: the kernel sends its bytes
  // from the page cache, and a file cut short later only ends the answer.
  out.size = size;
  out.fd = fd->get();
  out.owner = std::move(fd);
  return load_result::ok;
}

// A quarter of the descriptors the process may have, leaving the rest to
// connections.
std::size_t descriptor_share() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return file_cache::default_files;
  return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

// Pages are kept by their folder's identity. Request paths hold no NUL, so
// no key of a path is ever one of these.
std::string page_key(const struct stat& st) {
  return std::string(1, '\0') + "page " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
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

std::size_t file_cache::default_bytes() {
  // A quarter of the machine's memory, at most 2 GiB: large files are page
  // cache held open, small files are copies in the process's own memory.
  constexpr std::size_t ceiling = std::size_t(2) << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0)
    return ceiling;
  const std::size_t quarter = static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page);
  return std::max<std::size_t>(std::min(quarter, ceiling), 64u << 20);
}

file_cache::file_cache(const std::string& root)
    : root_folder(root), page_lifetime(60), clock_(&resources::get_current_seconds),
      budget_bytes_(default_bytes()), budget_descriptors_(std::min(default_files, descriptor_share())) {}

file_cache::~file_cache() = default;

void file_cache::set_clock(std::function<long()> clock) {
  clock_ = std::move(clock);
}

void file_cache::set_budget(std::size_t files, std::size_t bytes) {
  exclusive_hold entries(entry_lock);
  budget_files_ = files ? files : default_files;
  budget_bytes_ = bytes ? bytes : default_bytes();
  budget_descriptors_ = std::min(budget_files_, descriptor_share());
}

std::size_t file_cache::cached_files() {
  shared_hold entries(entry_lock);
  return file_count_;
}

std::size_t file_cache::cached_bytes() {
  shared_hold entries(entry_lock);
  return file_bytes_;
}

std::size_t file_cache::cached_descriptors() {
  shared_hold entries(entry_lock);
  return descriptor_count_;
}

std::string file_cache::loggable(const std::string& key) const {
  if (key.compare(0, root_folder.size(), root_folder) != 0)
    return printable(key, kLoggedPathLimit);
  return printable(root_folder, root_folder.size() * 4) +
         printable(key.substr(root_folder.size()), kLoggedPathLimit);
}

bool file_cache::has(const std::string& path, bool look_now) {
  const std::string key = root_folder + path;
  std::shared_ptr<file_state> state;
  {
    shared_hold entries(entry_lock);
    const auto it = regions.find(key);
    if (it == regions.end())
      return false;
    state = it->second.file;
  }
  if (!state)
    return true;
  state->used.store(++use_tick_, std::memory_order_relaxed);
  return still_current(key, state, look_now);
}

bool file_cache::still_current(const std::string& key, const std::shared_ptr<file_state>& state,
                               bool look_now) {
  // One request a second looks at the disk; the others meanwhile take the
  // entry as it is, unless they must compare its validators.
  const std::int64_t now = monotonic_ms();
  std::int64_t checked = state->checked_ms.load(std::memory_order_relaxed);
  if (look_now)
    state->checked_ms.store(now, std::memory_order_relaxed);
  else if (now - checked <= revalidate_ms ||
           !state->checked_ms.compare_exchange_strong(checked, now, std::memory_order_relaxed))
    return true;
  struct stat st {};
  if (::stat(key.c_str(), &st) == 0 && st.st_dev == state->device && st.st_ino == state->inode &&
      st.st_size == state->size && st.st_mtim.tv_sec == state->modified.tv_sec &&
      st.st_mtim.tv_nsec == state->modified.tv_nsec)
    return true;
  // Changed, replaced or gone: the entry goes, and the file is read anew.
  std::vector<std::shared_ptr<const void>> released;
  exclusive_hold entries(entry_lock);
  const auto it = regions.find(key);
  if (it != regions.end() && it->second.file == state)
    erase_locked(it, released);
  return false;
}

void file_cache::erase_locked(std::map<std::string, region>::iterator it,
                              std::vector<std::shared_ptr<const void>>& released) {
  if (it->second.file) {
    --file_count_;
    file_bytes_ -= it->second.size;
  }
  if (it->second.fd >= 0)
    --descriptor_count_;
  released.push_back(std::move(it->second.owner));
  entry_headers.erase(it->first);
  regions.erase(it);
}

void file_cache::evict_locked(const std::string& keep,
                              std::vector<std::shared_ptr<const void>>& released) {
  if (file_count_ <= budget_files_ && file_bytes_ <= budget_bytes_ &&
      descriptor_count_ <= budget_descriptors_)
    return;
  // Down to seven eighths of the budget at once, so that the sort below is
  // paid once per many files cached, not once per file.
  const std::size_t files_goal = budget_files_ - budget_files_ / 8;
  const std::size_t bytes_goal = budget_bytes_ - budget_bytes_ / 8;
  const std::size_t descriptors_goal = budget_descriptors_ - budget_descriptors_ / 8;
  std::vector<std::pair<std::uint64_t, std::map<std::string, region>::iterator>> files;
  files.reserve(file_count_);
  for (auto it = regions.begin(); it != regions.end(); ++it) {
    if (it->second.file && it->first != keep)
      files.emplace_back(it->second.file->used.load(std::memory_order_relaxed), it);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : files) {
    const bool files_over = file_count_ > files_goal || file_bytes_ > bytes_goal;
    if (!files_over && descriptor_count_ <= descriptors_goal)
      break;
    // Only too many descriptors: small files, which hold none, stay.
    if (!files_over && entry.second->second.fd < 0)
      continue;
    erase_locked(entry.second, released);
  }
}

file_cache::body file_cache::get(const std::string& path) {
  const std::string key = root_folder + path;
  shared_hold entries(entry_lock);
  const auto it = regions.find(key);
  if (it == regions.end())
    return body();
  return body{static_cast<const char*>(it->second.data), it->second.size, it->second.owner,
              it->second.fd, 0};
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
                   r->second.fd, 0};
}

bool file_cache::fetch(const std::string& path, bool with_body,
                       std::shared_ptr<const header_list>& headers, body& out, bool look_now) {
  bool ok = has(path, look_now);
  // An entry may be evicted or found stale between the steps; a few rounds
  // settle it, the last answer stands.
  for (int round = 0; round < 3; ++round) {
    if (!ok) {
      struct stat st {};
      const std::string key = root_folder + path;
      if (::stat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fetch_page(path, st, with_body, headers, out);
        return true;
      }
    }
    if (!ok && !add_path(path))
      return false;
    lookup(path, with_body, headers, out);
    if (headers)
      return true;
    ok = false;
  }
  return false;
}

namespace {

std::shared_ptr<const file_cache::header_list> make_headers(const std::string& content_type,
                                                            std::size_t size,
                                                            const std::string& last_modified,
                                                            file_cache::header_list validators = {}) {
  auto headers = std::make_shared<file_cache::header_list>(file_cache::header_list{
      {"Connection", "close"},
      {"Content-Type", content_type.empty() ? "x-application/octet-stream" : content_type},
      {"Content-Length", std::to_string(size)},
  });
  if (!last_modified.empty()) {
    headers->push_back({"Accept-Ranges", "bytes"});
    headers->push_back({"Last-Modified", last_modified});
  }
  for (auto& header : validators)
    headers->push_back(std::move(header));
  return headers;
}

} // namespace

void file_cache::insert_locked(const std::string& key, const void* data, std::size_t size,
                               const std::string& content_type, std::shared_ptr<const void> owner,
                               int fd, const std::string& last_modified,
                               std::shared_ptr<file_state> file, header_list validators) {
  const bool counted = file != nullptr;
  if (!regions.emplace(key, region{data, size, std::move(owner), fd, std::move(file), nullptr}).second)
    return;
  if (counted) {
    ++file_count_;
    file_bytes_ += size;
  }
  if (fd >= 0)
    ++descriptor_count_;
  entry_headers.emplace(key, make_headers(content_type, size, last_modified, std::move(validators)));
}

bool file_cache::add(const std::string& key, const void* data, std::size_t size,
                     const std::string& content_type, bool force,
                     std::shared_ptr<const void> owner, const std::string& last_modified,
                     header_list validators) {
  upgrade_hold entries(entry_lock);
  if (!force && regions.find(key) != regions.end())
    return true;
  exclusive_upgrade exclusive(entries);
  insert_locked(key, data, size, content_type, std::move(owner), -1, last_modified, nullptr,
                std::move(validators));
  return true;
}

bool file_cache::add_path(const std::string& path) {
  const std::string key = root_folder + path;
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) {
    Logger::notify("File nost exist:", loggable(key));
    return false;
  }
  if (S_ISDIR(st.st_mode))
    return add_directory(path);
  // Devices and FIFOs are never served; opening one can have effects of its own.
  if (!S_ISREG(st.st_mode)) {
    log_warning("mmap file failed:", loggable(key));
    return false;
  }

  loaded file;
  switch (load_file(key, file)) {
  case load_result::open_failed:
    Logger::notify("File open failed:", loggable(key));
    return false;
  case load_result::empty:
    Logger::notify("File is empty:", loggable(key));
    log_warning("mmap file failed:", loggable(key));
    return false;
  case load_result::map_failed:
    log_warning("mmap file failed:", loggable(key));
    return false;
  case load_result::ok:
    break;
  }
  const std::string extension = extension_of(path);
  const std::string type = extension.empty() ? std::string() : mime_types::extension_to_type(extension);
  auto state = std::make_shared<file_state>();
  state->device = file.st.st_dev;
  state->inode = file.st.st_ino;
  state->size = file.st.st_size;
  state->modified = file.st.st_mtim;
  state->used = ++use_tick_;
  state->checked_ms = monotonic_ms();

  // Bodies of evicted files are let go after the lock: closing takes time.
  std::vector<std::shared_ptr<const void>> released;
  exclusive_hold entries(entry_lock);
  if (regions.find(key) != regions.end())
    return true; // cached meanwhile by another request; this copy goes
  auto headers = conditional::file_validators(file.st);
  for (auto& header : conditional::shared_file_policy())
    headers.push_back(std::move(header));
  insert_locked(key, file.data, file.size, type, std::move(file.owner), file.fd,
                conditional::http_date(file.st.st_mtim.tv_sec), std::move(state), std::move(headers));
  evict_locked(key, released);
  entries.unlock();
  return true;
}

bool file_cache::add_directory(const std::string& path) {
  struct stat st {};
  if (::stat((root_folder + path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  std::shared_ptr<const header_list> headers;
  body out;
  fetch_page(path, st, false, headers, out);
  return true;
}

void file_cache::fetch_page(const std::string& path, const struct stat& st, bool with_body,
                            std::shared_ptr<const header_list>& headers, body& out) {
  const std::string key = page_key(st);
  const long now = clock_();
  {
    shared_hold entries(entry_lock);
    const auto it = regions.find(key);
    if (it != regions.end() && it->second.page && it->second.page->path == path &&
        now - it->second.page->built <= page_lifetime) {
      it->second.file->used.store(++use_tick_, std::memory_order_relaxed);
      const auto h = entry_headers.find(key);
      headers = h == entry_headers.end() ? nullptr : h->second;
      if (with_body)
        out = body{static_cast<const char*>(it->second.data), it->second.size, it->second.owner, -1, 0};
      return;
    }
  }

  // Built with no lock held: a large folder must not hold up other requests.
  // Two requests for the same stale page may both build it; the later one stays.
  auto text = std::make_shared<std::string>();
  resources::build_directory_content(root_folder, path, *text);
  auto state = std::make_shared<file_state>();
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->used = ++use_tick_;
  auto page = std::make_shared<page_state>(page_state{path, now});
  headers = make_headers("text/html", text->size(), std::string(), conditional::listing_policy());
  if (with_body)
    out = body{text->data(), text->size(), text, -1, 0};

  // The page it replaces, and pages and files evicted, are let go after the lock.
  std::vector<std::shared_ptr<const void>> released;
  exclusive_hold entries(entry_lock);
  const auto it = regions.find(key);
  if (it != regions.end())
    erase_locked(it, released);
  regions.emplace(key, region{text->data(), text->size(), text, -1, std::move(state), std::move(page)});
  ++file_count_;
  file_bytes_ += text->size();
  entry_headers[key] = headers;
  evict_locked(key, released);
  entries.unlock();
}

void file_cache::forget(const std::string& path) {
  const std::string key = root_folder + path;
  struct stat st {};
  const bool folder = ::stat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::vector<std::shared_ptr<const void>> released;
  exclusive_hold entries(entry_lock);
  if (folder) {
    const auto page = regions.find(page_key(st));
    if (page != regions.end())
      erase_locked(page, released);
  }
  // Embedded resources stay.
  const auto it = regions.find(key);
  if (it != regions.end() && it->second.file)
    erase_locked(it, released);
  entries.unlock();
}

void file_cache::add_internal_regions() {
  for (const auto* row = resources::get_internal_resources(); row && row->data; ++row) {
    const std::string path = row->path;
    const std::string key = path == "/scripts/customer.js"
                                ? root_folder + "/_external_" + path
                                : root_folder + "/_internal_" + path;
    static_keys[key] = 1;
    add(key, row->data, row->size, mime_types::extension_to_type(extension_of(key)), false, nullptr,
        std::string(),
        path == "/scripts/customer.js" ? conditional::page_script_validators(row->data, row->size)
                                       : conditional::embedded_validators(row->data, row->size));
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
  std::vector<std::shared_ptr<const void>> released;
  exclusive_hold entries(entry_lock);
  const auto it = regions.find(key);
  if (it != regions.end())
    erase_locked(it, released);
  // Downloaded page files may be replaced again: asked for every time.
  // A large one is kept as a descriptor, with no bytes in memory to hash.
  auto validators = file.data ? conditional::page_script_validators(file.data, file.size)
                              : conditional::file_validators(file.st);
  insert_locked(key, file.data, file.size, type, std::move(file.owner), file.fd, std::string(),
                nullptr, std::move(validators));
  return true;
}

} // namespace server2
} // namespace http
