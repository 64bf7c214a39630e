// PUT into the shared folder: checks, a temporary file on writer threads, a rename that never replaces.
#include "server/upload/upload.h"

#include "common/Logger.h"
#include "server/files/connection_handler.h"
#include "server/files/file_cache.h"
#include "server/files/resouces_sources.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

namespace http {
namespace server2 {

namespace {

constexpr std::size_t kNameLimit = 255;
// Numbered names tried before an upload gives up.
constexpr unsigned kNumberLimit = 10000;

void respond(httpd::connection& connection, int status, const std::string& text,
             const std::string& location = std::string()) {
  const std::string body = text + "\n";
  std::vector<httpd::response_header> headers{
      {"Connection", "close"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Length", std::to_string(body.size())},
  };
  if (!location.empty())
    headers.push_back({"Location", location});
  connection.set_status(status);
  connection.set_headers(headers);
  connection.write(body);
}

bool no_space(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// The folder's real path, read back from the open descriptor.
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/")
    return !path.empty() && path[0] == '/';
  return path == root || (path.compare(0, root.size(), root) == 0 && path.size() > root.size() &&
                          path[root.size()] == '/');
}

std::string random_suffix() {
  static thread_local std::mt19937_64 generator(std::random_device{}());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  std::uint64_t bits = generator();
  for (int i = 0; i < 16; ++i, bits >>= 4)
    out += digits[bits & 0xF];
  return out;
}

// Moves `from` to `to` in one folder unless `to` exists (any kind of entry).
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // File systems without the flag: a hard link fails on an existing name too.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
    return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

// One upload from its first checked byte to its answer.
class upload_job : public std::enable_shared_from_this<upload_job> {
public:
  upload_job(upload_service& service, httpd::connection_ptr connection)
      : service_(service), connection_(std::move(connection)) {}

  ~upload_job() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!temporary_.empty())
      ::unlinkat(dir_, temporary_.c_str(), 0);
    if (dir_ >= 0)
      ::close(dir_);
  }

  // Checks the target and makes the temporary file; false after an answer.
  bool prepare(const httpd::request& request);
  void next();

private:
  void on_piece(const boost::system::error_code& ec, const char* data, std::size_t size, bool last);
  void store(const char* data, std::size_t size, bool last);
  void commit();
  // Removes the temporary file and answers (when `status` is not 0).
  void fail(int status, const std::string& text);

  upload_service& service_;
  httpd::connection_ptr connection_;
  int dir_ = -1;
  int fd_ = -1;
  std::string temporary_;
  std::string folder_; // decoded request path of the folder, ending in "/"
  std::string name_;
};

bool upload_job::prepare(const httpd::request& request) {
  std::string target = request.destination;
  target.erase(std::min(target.find('?'), target.size()));
  const std::size_t slash = target.rfind('/');
  if (target.empty() || target[0] != '/' || slash == std::string::npos) {
    respond(*connection_, 400, "Bad request target.");
    return false;
  }
  // The folder: the way downloads decode it; the name: one segment.
  std::string decoded;
  if (!connection_handler::decode_path(target.substr(0, slash + 1), folder_)) {
    respond(*connection_, 403, "The folder may not be written.");
    return false;
  }
  if (folder_.compare(0, 12, "/_internal_/") == 0 || folder_.compare(0, 12, "/_external_/") == 0) {
    respond(*connection_, 403, "The folder may not be written.");
    return false;
  }
  if (!connection_handler::decode_path("/" + target.substr(slash + 1), decoded) ||
      !upload_service::valid_name(decoded.substr(1))) {
    respond(*connection_, 400, "Bad file name.");
    return false;
  }
  name_ = decoded.substr(1);
  if (!request.chunked && !request.has_content_length) {
    respond(*connection_, 411, "Length required.");
    return false;
  }

  const std::string& root = service_.cache.root();
  dir_ = ::open((root + folder_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) {
    const int error = errno;
    if (error == EACCES)
      respond(*connection_, 403, "The folder may not be written.");
    else
      respond(*connection_, 409, "No such folder.");
    return false;
  }
  // Checked on the open folder: links inside the share may lead anywhere
  // for downloads, but uploads stay inside it.
  char* real_root = ::realpath(root.empty() ? "/" : root.c_str(), nullptr);
  const bool ok = real_root && inside(path_of(dir_), real_root);
  std::free(real_root);
  if (!ok) {
    respond(*connection_, 403, "The folder may not be written.");
    return false;
  }
  struct statvfs space {};
  if (request.has_content_length && ::fstatvfs(dir_, &space) == 0 &&
      request.content_length > static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize) {
    respond(*connection_, 507, "Not enough free space.");
    return false;
  }

  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    const std::string name = upload_temporary_prefix + random_suffix();
    fd_ = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = name;
      break;
    }
    if (errno == EEXIST)
      continue;
    const int error = errno;
    if (no_space(error))
      respond(*connection_, 507, "Not enough free space.");
    else if (error == EACCES || error == EROFS || error == EPERM)
      respond(*connection_, 403, "The folder may not be written.");
    else
      respond(*connection_, 500, "The file could not be made.");
    return false;
  }
  if (fd_ < 0) {
    respond(*connection_, 500, "The file could not be made.");
    return false;
  }
  return true;
}

void upload_job::next() {
  connection_->read_body([self = shared_from_this()](const boost::system::error_code& ec,
                                                     const char* data, std::size_t size, bool last) {
    self->on_piece(ec, data, size, last);
  });
}

void upload_job::on_piece(const boost::system::error_code& ec, const char* data, std::size_t size,
                          bool last) {
  // Network thread: the disk is left to a writer.
  auto self = shared_from_this();
  if (ec) {
    // A malformed body still gets an answer; a client that left or stalled
    // is gone, and its partial file goes with the job.
    const int status = ec == boost::beast::http::error::bad_chunk ? 400 : 0;
    if (status == 0)
      Logger::notify("upload ended early,info:", ec.message());
    service_.post([self, status] { self->fail(status, "Bad chunked body."); });
    return;
  }
  service_.post([self, data, size, last] { self->store(data, size, last); });
}

void upload_job::store(const char* data, std::size_t size, bool last) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int error = errno;
      Logger::error("upload write failed,info:", std::strerror(error));
      if (no_space(error))
        fail(507, "Not enough free space.");
      else
        fail(500, "The file could not be written.");
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (last)
    commit();
  else
    next();
}

void upload_job::commit() {
  const bool flushed = ::fsync(fd_) == 0;
  const int flush_error = errno;
  const bool closed = ::close(fd_) == 0;
  const int close_error = errno;
  fd_ = -1;
  if (!flushed || !closed) {
    const int error = flushed ? close_error : flush_error;
    fail(no_space(error) ? 507 : 500,
         no_space(error) ? "Not enough free space." : "The file could not be written.");
    return;
  }
  std::string final_name;
  for (unsigned n = 0; n < kNumberLimit && final_name.empty(); ++n) {
    const std::string candidate = upload_service::numbered_name(name_, n);
    const int error = rename_no_replace(dir_, temporary_, candidate);
    if (error == 0) {
      final_name = candidate;
      break;
    }
    if (error == EEXIST)
      continue;
    fail(error == ENAMETOOLONG ? 400 : 500,
         error == ENAMETOOLONG ? "Bad file name." : "The file could not be stored.");
    return;
  }
  if (final_name.empty()) {
    fail(409, "Too many files of that name.");
    return;
  }
  temporary_.clear();
  // The new name survives a crash too.
  ::fsync(dir_);
  const std::string path = folder_ + final_name;
  service_.cache.forget(folder_);
  if (folder_.size() > 1)
    service_.cache.forget(folder_.substr(0, folder_.size() - 1));
  service_.cache.forget(path);
  Logger::notify("uploaded:", path);
  respond(*connection_, 201, "Created " + final_name, resources::url_path(path));
}

void upload_job::fail(int status, const std::string& text) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlinkat(dir_, temporary_.c_str(), 0);
    temporary_.clear();
  }
  if (status != 0)
    respond(*connection_, status, text);
}

} // namespace

upload_service::upload_service(file_cache& c, int writers) : cache(c), writers_(writers) {}

upload_service::~upload_service() {
  stop();
}

void upload_service::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  writers_.join();
}

bool upload_service::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_)
    return false;
  writers_.post(std::move(task));
  return true;
}

void upload_service::options(const httpd::request&, httpd::connection_ptr connection) {
  const httpd::response_header headers[] = {
      {"Allow", allowed_methods},
      {"Connection", "close"},
  };
  connection->set_status(204);
  connection->set_headers(headers);
}

void upload_service::put(const httpd::request& request, httpd::connection_ptr connection) {
  auto job = std::make_shared<upload_job>(*this, std::move(connection));
  if (job->prepare(request))
    job->next();
}

bool upload_service::valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kNameLimit)
    return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
      return false;
  }
  return true;
}

std::string upload_service::numbered_name(const std::string& name, unsigned n) {
  if (n == 0)
    return name;
  const std::size_t dot = name.rfind('.');
  const std::string mark = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0)
    return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

} // namespace server2
} // namespace http
