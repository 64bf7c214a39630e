// Zip archive of a folder through libarchive, written piece by piece into a connection.
#include "server/zip/zip_stream.h"

#include "common/Logger.h"
#include "server/upload/upload_temporary.h"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace http {
namespace server2 {

namespace {

// Reads into the current piece are at least this large: a piece with less
// room goes out first.
constexpr std::size_t kSmallestRead = 64 * 1024;

// Longest path a log line shows.
constexpr std::size_t kLoggedPathLimit = 512;

std::string loggable(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (out.size() >= kLoggedPathLimit)
      return out + "...";
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  return out;
}

// The names in a folder, without "." and "..".
bool read_names(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return false;
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      complete = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
      names.emplace_back(name);
  }
  ::closedir(dir);
  // Byte order: the order of the listing page.
  std::sort(names.begin(), names.end());
  return complete;
}

// libarchive marks a name as UTF-8 when the thread's character set is: the
// server's own locale may be anything, so the archive's thread says UTF-8.
class utf8_thread_locale {
public:
  utf8_thread_locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_)
      previous_ = ::uselocale(locale_);
    else
      Logger::error("zip: no C.UTF-8 locale, names are not marked as UTF-8");
  }
  ~utf8_thread_locale() {
    if (!locale_)
      return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  utf8_thread_locale(const utf8_thread_locale&) = delete;
  utf8_thread_locale& operator=(const utf8_thread_locale&) = delete;

private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

} // namespace

// The pieces and what the write completions tell about them; shared with
// the completions, so it outlives the stream while pieces are still queued.
struct zip_stream::pipe {
  pipe() : memory(new char[piece_size * pieces_in_flight]) {}

  char* piece(std::size_t index) const { return memory.get() + index * piece_size; }

  std::unique_ptr<char[]> memory;
  std::mutex mutex;
  std::condition_variable changed;
  bool busy[pieces_in_flight] = {};
  bool failed = false; // a piece was not written: the client is gone
  bool stopped = false;
};

namespace {

// Owned by the completion of one piece's write. The piece is free again when
// the completion goes, whether it ran or was dropped unrun (the server
// stopping): either way the stream never waits for it in vain.
class piece_return {
public:
  piece_return(std::shared_ptr<zip_stream::pipe> pipe, std::size_t index)
      : pipe_(std::move(pipe)), index_(index) {}
  ~piece_return() {
    std::lock_guard<std::mutex> lock(pipe_->mutex);
    pipe_->busy[index_] = false;
    if (!written_)
      pipe_->failed = true;
    pipe_->changed.notify_all();
  }
  piece_return(const piece_return&) = delete;
  piece_return& operator=(const piece_return&) = delete;

  void done(const boost::system::error_code& ec) { written_ = !ec; }

private:
  std::shared_ptr<zip_stream::pipe> pipe_;
  std::size_t index_;
  std::atomic<bool> written_{false};
};

} // namespace

zip_stream::zip_stream(std::string share_root)
    : root_(std::move(share_root)), pipe_(std::make_shared<pipe>()) {}

zip_stream::~zip_stream() {
  if (archive_)
    archive_write_free(archive_);
}

void zip_stream::stop() {
  std::lock_guard<std::mutex> lock(pipe_->mutex);
  pipe_->stopped = true;
  pipe_->changed.notify_all();
}

bool zip_stream::going() const {
  std::lock_guard<std::mutex> lock(pipe_->mutex);
  return !pipe_->failed && !pipe_->stopped;
}

char* zip_stream::tail() const {
  return pipe_->piece(current_) + fill_;
}

bool zip_stream::run(httpd::connection_ptr connection, const std::string& folder) {
  connection_ = std::move(connection);
  const utf8_thread_locale utf8;
  // The head leaves now, not with the first piece.
  connection_->write(std::string());

  archive_ = archive_write_new();
  bool ok = archive_ && archive_write_set_format_zip(archive_) == ARCHIVE_OK &&
            archive_write_zip_set_compression_store(archive_) == ARCHIVE_OK &&
            // No blocking: every write reaches take() as it is made, data in place.
            archive_write_set_bytes_per_block(archive_, 0) == ARCHIVE_OK &&
            archive_write_open(archive_, this, nullptr, &zip_stream::on_archive_write, nullptr) ==
                ARCHIVE_OK;
  if (!ok) {
    const char* why = archive_ ? archive_error_string(archive_) : nullptr;
    Logger::error("zip: libarchive could not start: ", why ? why : "no memory");
  }

  struct stat st {};
  if (ok && ::stat(folder.c_str(), &st) != 0) {
    leave_out(folder, std::strerror(errno));
    ok = false;
  }
  if (ok) {
    ancestors_.push_back({st.st_dev, st.st_ino});
    ok = add_entries(folder, std::string()) && archive_write_close(archive_) == ARCHIVE_OK &&
         send_piece();
  }
  if (!ok && going())
    Logger::error("zip: archive of ", loggable(folder), " ended early");
  // An archive that failed gets no end: a client must not take it for whole.
  if (!ok)
    stop();
  if (archive_)
    archive_write_free(archive_);
  archive_ = nullptr;
  // Whatever is still queued goes out; then the close ends the response.
  connection_.reset();
  return ok;
}

bool zip_stream::add_entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (!read_names(folder, names))
    leave_out(folder, "the folder could not be read whole");
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return is_upload_temporary(name.c_str()); }),
              names.end());
  const std::vector<std::string> entries = entry_names(names);
  const std::string base = folder == "/" ? std::string() : folder;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (!going())
      return false;
    const std::string& name = names[k];
    const std::string path = base + "/" + name;
    const std::string entry = prefix + entries[k];
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      leave_out(path, std::strerror(errno));
      continue;
    }
    std::string target = path;
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
      // A link is its target, as long as the target lies inside the share.
      if (!resolve_inside(path, target))
        continue;
      if (::stat(target.c_str(), &st) != 0) {
        leave_out(path, std::strerror(errno));
        continue;
      }
    }
    bool ok = true;
    if (S_ISDIR(st.st_mode))
      ok = add_folder(target, entry, st, link);
    else if (S_ISREG(st.st_mode))
      ok = add_file(target, entry);
    else
      leave_out(path, "not a regular file");
    if (!ok)
      return false;
  }
  return true;
}

bool zip_stream::add_folder(const std::string& real_path, const std::string& name,
                            const struct stat& st, bool through_link) {
  const file_id id{st.st_dev, st.st_ino};
  if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
    leave_out(real_path, "a loop");
    return true;
  }
  if (through_link && !linked_folders_.insert(id).second) {
    leave_out(real_path, "reached through a link before");
    return true;
  }
  if (::access(real_path.c_str(), R_OK | X_OK) != 0) {
    leave_out(real_path, std::strerror(errno));
    return true;
  }
  bool skipped = false;
  if (!add_header(name + "/", AE_IFDIR, st, skipped))
    return false;
  if (skipped)
    return true;
  ancestors_.push_back(id);
  const bool ok = add_entries(real_path, name + "/");
  ancestors_.pop_back();
  return ok;
}

bool zip_stream::add_file(const std::string& real_path, const std::string& name) {
  // Non-blocking: a FIFO put there since it was looked at cannot hold the open up.
  const int fd = ::open(real_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    leave_out(real_path, std::strerror(errno));
    return true;
  }
  const bool ok = add_open_file(fd, real_path, name);
  ::close(fd);
  return ok;
}

bool zip_stream::add_open_file(int fd, const std::string& real_path, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    leave_out(real_path, std::strerror(errno));
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    leave_out(real_path, "not a regular file");
    return true;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool skipped = false;
  if (!add_header(name, AE_IFREG, st, skipped))
    return false;
  if (skipped)
    return true;

  // The header holds the size found now. A file that grows is cut there; one
  // that shrinks (or cannot be read any more) is filled up with zeros, so the
  // sizes, the CRC and the bytes of the entry always agree.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t done = 0;
  bool short_read = false;
  while (done < size) {
    if (piece_size - fill_ < kSmallestRead && !send_piece())
      return false;
    char* into = tail();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size - fill_, size - done));
    ssize_t n = 0;
    if (!short_read) {
      do {
        n = ::pread(fd, into, want, static_cast<off_t>(done));
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
      if (!short_read)
        Logger::notify("zip: ", loggable(real_path), " ended early (",
                       n < 0 ? std::strerror(errno) : "shrank", "); its entry is filled up with zeros");
      short_read = true;
      std::memset(into, 0, want);
      n = static_cast<ssize_t>(want);
    }
    if (archive_write_data(archive_, into, static_cast<std::size_t>(n)) != n)
      return false;
    done += static_cast<std::uint64_t>(n);
  }
  return archive_write_finish_entry(archive_) == ARCHIVE_OK;
}

bool zip_stream::add_header(const std::string& name, unsigned type, const struct stat& st,
                            bool& skipped) {
  archive_entry* entry = archive_entry_new();
  if (!entry)
    return false;
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, st.st_mode & 0777);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, 0);
  // A known size is what makes libarchive store instead of deflate.
  archive_entry_set_size(entry, type == AE_IFREG ? st.st_size : 0);
  const int result = archive_write_header(archive_, entry);
  archive_entry_free(entry);
  if (result == ARCHIVE_OK || result == ARCHIVE_WARN)
    return true;
  if (result == ARCHIVE_FAILED && going()) {
    leave_out(name, archive_error_string(archive_));
    skipped = true;
    return true;
  }
  return false;
}

bool zip_stream::resolve_inside(const std::string& path, std::string& target) const {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    leave_out(path, "a link to nothing");
    return false;
  }
  target = real;
  std::free(real);
  const bool inside = root_ == "/" || target == root_ ||
                      (target.compare(0, root_.size(), root_) == 0 && target[root_.size()] == '/');
  if (!inside)
    leave_out(path, "a link that leads out of the shared folder");
  return inside;
}

void zip_stream::leave_out(const std::string& path, const char* why) const {
  Logger::notify("zip: left out ", loggable(path), ": ", why ? why : "");
}

long zip_stream::on_archive_write(struct archive*, void* self, const void* data, std::size_t size) {
  auto* stream = static_cast<zip_stream*>(self);
  return stream->take(static_cast<const char*>(data), size) ? static_cast<long>(size) : -1;
}

bool zip_stream::take(const char* data, std::size_t size) {
  if (!going())
    return false;
  if (data == tail() && fill_ + size <= piece_size) {
    fill_ += size;
    return fill_ < piece_size || send_piece();
  }
  while (size > 0) {
    const std::size_t n = std::min(size, piece_size - fill_);
    std::memmove(tail(), data, n);
    fill_ += n;
    data += n;
    size -= n;
    if (fill_ == piece_size && !send_piece())
      return false;
  }
  return true;
}

bool zip_stream::send_piece() {
  if (fill_ > 0) {
    const std::size_t index = current_;
    {
      std::lock_guard<std::mutex> lock(pipe_->mutex);
      pipe_->busy[index] = true;
    }
    auto back = std::make_shared<piece_return>(pipe_, index);
    connection_->write(pipe_->piece(index), fill_,
                       [back](const boost::system::error_code& ec) { back->done(ec); });
    back.reset();
    current_ = (current_ + 1) % pieces_in_flight;
    fill_ = 0;
  }
  std::unique_lock<std::mutex> lock(pipe_->mutex);
  pipe_->changed.wait(lock, [this] { return !pipe_->busy[current_] || pipe_->failed || pipe_->stopped; });
  return !pipe_->failed && !pipe_->stopped;
}

std::string zip_stream::valid_utf8(const std::string& name) {
  static const char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utf8_length(name, i);
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    out.append(name, i, length);
    i += length;
  }
  return out;
}

std::vector<std::string> zip_stream::entry_names(const std::vector<std::string>& names) {
  static const char digits[] = "0123456789ABCDEF";
  std::vector<std::string> out(names.size());
  std::set<std::string> taken;
  std::vector<std::size_t> odd;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (valid_utf8(names[k]) == names[k]) {
      out[k] = names[k];
      taken.insert(names[k]);
    } else {
      odd.push_back(k);
    }
  }
  for (const std::size_t k : odd) {
    const std::string& name = names[k];
    std::string escaped;
    for (std::size_t i = 0; i < name.size();) {
      const std::size_t length = utf8_length(name, i);
      if (length > 0) {
        escaped.append(name, i, length);
        i += length;
        continue;
      }
      const auto byte = static_cast<unsigned char>(name[i++]);
      escaped += '%';
      escaped += digits[byte >> 4];
      escaped += digits[byte & 0x0F];
    }
    // The escaped form may be the name of another entry: then " (n)" goes
    // in front of the extension until it is not.
    std::size_t dot = escaped.rfind('.');
    if (dot == std::string::npos || dot == 0)
      dot = escaped.size();
    std::string candidate = escaped;
    for (unsigned n = 1; taken.count(candidate); ++n)
      candidate = escaped.substr(0, dot) + " (" + std::to_string(n) + ")" + escaped.substr(dot);
    taken.insert(candidate);
    out[k] = std::move(candidate);
  }
  return out;
}

std::size_t zip_stream::utf8_length(const std::string& text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const unsigned char lead = bytes[i];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF; // range of the second byte
  if (lead < 0x80)
    length = 1;
  else if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0; // no overlong forms
    else if (lead == 0xED)
      high = 0x9F; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F; // nothing past U+10FFFF
  }
  if (length == 0 || i + length > size)
    return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = bytes[i + k];
    if (k == 1 ? next < low || next > high : next < 0x80 || next > 0xBF)
      return 0;
  }
  return length;
}

} // namespace server2
} // namespace http
