// State files of resumable uploads, their lookup by id, and the removal of expired ones.
#include "server/upload/tus_store.h"

#include "server/upload/upload_folder.h"
#include "server/upload/upload_temporary.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace http {
namespace server2 {

namespace {

// Keeps each unfinished upload as two files in its target folder: a data file, whose size is the
// offset and whose modification time is the last activity, and a small state file with the length
// and final name. load joins the two and decides whether an upload still exists, removing it once
// expired. In memory, known_ maps ids to shared entries that requests lock to take turns. A
// background thread checks the known uploads hourly, and the stale_files rule finds those on disk.
// An entry's mutex is taken before mutex_, never while holding it.
constexpr char kStateSuffix[] = ".info";
constexpr std::size_t kIdSize = 32;
// A state file is a few dozen bytes; anything larger is not ours.
constexpr std::size_t kStateLimit = 4096;

std::string tus_prefix() {
  return std::string(upload_temporary_prefix) + "tus-";
}

// The id in a data or state file name, or "".
std::string id_of(const std::string& name) {
  const std::string prefix = tus_prefix();
  if (name.compare(0, prefix.size(), prefix) != 0)
    return std::string();
  std::string rest = name.substr(prefix.size());
  // sizeof counts the closing zero, hence the minus one: a state name has 32 + 5 characters after
  // the prefix, a data name 32.
  if (rest.size() == kIdSize + sizeof kStateSuffix - 1 && rest.compare(kIdSize, std::string::npos, kStateSuffix) == 0)
    rest.resize(kIdSize);
  return tus_store::valid_id(rest) ? rest : std::string();
}

bool write_all(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  // write may take only part of the bytes, so the loop goes on with the rest.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Example: in "length 100\nname a.txt\n" name_at is 10, the digits are at 7 to 9, the name begins
// at 16 and, with 22 bytes in all, is 5 long. The closing newline is required, so a text cut off
// within the name is refused. out may be partly filled when the result is false.
bool parse_state(const std::string& text, tus_store::state& out) {
  static const char length_key[] = "length ";
  static const char name_key[] = "\nname ";
  if (text.compare(0, sizeof length_key - 1, length_key) != 0)
    return false;
  const std::size_t name_at = text.find(name_key);
  if (name_at == std::string::npos || text.empty() || text.back() != '\n')
    return false;
  std::uint64_t length = 0;
  std::size_t i = sizeof length_key - 1;
  if (i == name_at)
    return false;
  for (; i < name_at; ++i) {
    const char c = text[i];
    // The bound leaves room for any next digit, so length cannot wrap.
    if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10)
      return false;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::size_t begin = name_at + sizeof name_key - 1;
  out.length = length;
  out.name = text.substr(begin, text.size() - 1 - begin);
  return !out.name.empty() && out.name.find('\n') == std::string::npos;
}

} // namespace

constexpr std::size_t tus_store::max_unfinished;
constexpr std::chrono::hours tus_store::lifetime;

// Counted from the last modification, so every PATCH that writes or touches the data file extends
// the upload's life.
std::time_t tus_store::state::expires() const {
  return modified + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
}

tus_store::tus_store(std::string root) : root_(std::move(root)) {
  // Started in the constructor's body, when the members that run uses have been built.
  sweeper_ = std::thread([this] { run(); });
}

tus_store::~tus_store() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that run cannot miss it between testing the flag and going to sleep.
    // The join then keeps the members alive until the thread has ended.
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable())
    sweeper_.join();
}

std::string tus_store::new_id() {
  unsigned char bytes[kIdSize / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted. If it fails, no id is made
    // at all.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error("no random bytes for an upload id");
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // Each byte gives two digits, 0x3f becoming "3f", so 16 bytes fill the 32 characters valid_id
    // asks for.
    id += digits[b >> 4];
    id += digits[b & 0xF];
  }
  return id;
}

// Only lowercase hex passes, which keeps slashes and dots out of the file names built from an id.
bool tus_store::valid_id(const std::string& id) {
  if (id.size() != kIdSize)
    return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

std::string tus_store::data_name(const std::string& id) {
  return tus_prefix() + id;
}

std::string tus_store::state_name(const std::string& id) {
  return tus_prefix() + id + kStateSuffix;
}

int tus_store::create(int dir, const std::string& id, std::uint64_t length, const std::string& name) {
  const std::string data = data_name(id);
  // O_EXCL makes an existing file an error instead of reusing it. The new file is empty, which is
  // offset 0.
  const int fd = ::openat(dir, data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return errno;
  ::close(fd);
  const std::string state_file = state_name(id);
  const int sfd = ::openat(dir, state_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  int error = sfd < 0 ? errno : 0;
  if (sfd >= 0) {
    const std::string text = "length " + std::to_string(length) + "\nname " + name + "\n";
    // EIO stands in when errno is zero, so a failure cannot be returned as 0, which means success.
    if (!write_all(sfd, text) || ::fsync(sfd) != 0)
      error = errno ? errno : EIO;
    if (::close(sfd) != 0 && error == 0)
      error = errno;
  }
  if (error != 0) {
    remove(dir, id);
    return error;
  }
  return 0;
}

bool tus_store::load(int dir, const std::string& id, state& out) {
  const int data = ::openat(dir, data_name(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (data < 0)
    return false;
  struct stat info {};
  const bool regular = ::fstat(data, &info) == 0 && S_ISREG(info.st_mode);
  ::close(data);
  if (!regular)
    return false;
  const int sfd = ::openat(dir, state_name(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (sfd < 0)
    return false;
  std::string text(kStateLimit, '\0');
  ssize_t n;
  do {
    n = ::read(sfd, &text[0], text.size());
  } while (n < 0 && errno == EINTR);
  ::close(sfd);
  // A read that fills the buffer counts as too large, and an empty state file is refused too.
  if (n <= 0 || static_cast<std::size_t>(n) >= kStateLimit)
    return false;
  text.resize(static_cast<std::size_t>(n));
  if (!parse_state(text, out))
    return false;
  // No offset is recorded separately, so after a restart it still matches the bytes in the file.
  out.offset = static_cast<std::uint64_t>(info.st_size);
  out.modified = info.st_mtime;
  if (out.expires() <= std::time(nullptr)) {
    remove(dir, id);
    return false;
  }
  // Callers rely on this when they subtract the offset from the length without a check.
  return out.offset <= out.length;
}

void tus_store::remove(int dir, const std::string& id) {
  ::unlinkat(dir, data_name(id).c_str(), 0);
  ::unlinkat(dir, state_name(id).c_str(), 0);
}

tus_store::entry_ptr tus_store::reserve(const std::string& folder, const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The limit holds for new uploads only; find adds entries beyond it for uploads that already
  // exist on disk.
  if (known_.size() >= max_unfinished)
    return nullptr;
  auto& slot = known_[id];
  if (!slot) {
    slot = std::make_shared<entry>();
    slot->folder = folder;
  }
  return slot;
}

tus_store::entry_ptr tus_store::find(const std::string& folder, const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = known_[id];
  if (!slot) {
    slot = std::make_shared<entry>();
    slot->folder = folder;
  }
  return slot;
}

void tus_store::drop(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  known_.erase(id);
}

std::size_t tus_store::unfinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return known_.size();
}

stale_rule tus_store::stale_files() {
  // The rule captures this, so the store must outlive it.
  return [this](int folder, const char* file, const struct stat& st) {
    const std::string name = file;
    const std::string id = id_of(name);
    if (id.empty())
      return false;
    const bool old = std::time(nullptr) - st.st_mtime >
                     std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    if (name != data_name(id)) {
      // A state file goes with its data, or alone once old.
      struct stat data {};
      return old && ::fstatat(folder, data_name(id).c_str(), &data, AT_SYMLINK_NOFOLLOW) != 0;
    }
    state found;
    // A live upload is entered in known_, so uploads from before a restart count towards the limit
    // and get the hourly check.
    if (load(folder, id, found)) {
      const std::string path = upload_folder::path_below(root_, folder);
      if (!path.empty())
        find(path, id);
      return false;
    }
    // Data that does not load but is still young stays, for instance while create has yet to write
    // the state file.
    return old;
  };
}

void tus_store::sweep_known() {
  std::vector<std::pair<std::string, entry_ptr>> uploads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that mutex_ is free during the disk work. Waiting for an entry with mutex_ held
    // could deadlock with tus_patch::finish, which runs under an entry and calls find and drop.
    uploads.assign(known_.begin(), known_.end());
  }
  for (const auto& upload : uploads) {
    std::lock_guard<std::mutex> hold(upload.second->mutex);
    const int dir = ::open((root_ + upload.second->folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state found;
    if (dir < 0 || !load(dir, upload.first, found)) {
      // A PATCH still holding the entry sees the change at its next piece and stops.
      ++upload.second->generation;
      drop(upload.first);
    }
    if (dir >= 0)
      ::close(dir);
  }
}

void tus_store::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (wake_.wait_for(lock, std::chrono::hours(1), [this] { return stopping_; }))
      break;
    // sweep_known locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    sweep_known();
    lock.lock();
  }
}

} // namespace server2
} // namespace http
