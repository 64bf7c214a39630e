// PUT into the shared folder: checks, a temporary file on writer threads, a rename that never replaces.
#include "server/upload/upload.h"

#include "common/Logger.h"
#include "server/files/connection_handler.h"
#include "server/files/file_cache.h"
#include "server/files/resouces_sources.h"
#include "server/upload/stale_temporaries.h"
#include "server/upload/upload_folder.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
// A body that brings no byte for this long has stalled (the HTTP layer's
// body time-out); a PUT temporary file untouched for longer is left over.
constexpr long kStallSeconds = 30;
// Descriptors an upload holds beside its connection: the folder and the file.
constexpr std::size_t kUploadDescriptors = 2;

// Descriptors the process may still open; a large number when unbounded.
std::size_t spare_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  DIR* open_ones = ::opendir("/proc/self/fd");
  if (!open_ones)
    return SIZE_MAX;
  std::size_t used = 0;
  while (const dirent* entry = ::readdir(open_ones))
    used += entry->d_name[0] != '.';
  ::closedir(open_ones);
  // The listing's own descriptor was among them.
  used = used > 0 ? used - 1 : 0;
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  return most > used ? most - used : 0;
}

void respond_busy(httpd::connection& connection, const std::string& text,
                  const std::vector<httpd::response_header>& extra) {
  const std::string body = text + "\n";
  std::vector<httpd::response_header> headers{
      {"Connection", "close"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Length", std::to_string(body.size())},
      {"Retry-After", "10"},
  };
  headers.insert(headers.end(), extra.begin(), extra.end());
  connection.set_status(503);
  connection.set_headers(headers);
  connection.write(body);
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

// One upload from its first checked byte to its answer.
class upload_job : public std::enable_shared_from_this<upload_job> {
public:
  // Holds one of the service's places (enter()) until it ends.
  upload_job(upload_service& service, httpd::connection_ptr connection)
      : service_(service), connection_(std::move(connection)), window_start_(clock::now()) {}

  ~upload_job() {
    service_.leave();
    if (fd_ >= 0)
      ::close(fd_);
    if (!temporary_.empty())
      ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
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

  using clock = std::chrono::steady_clock;
  // Network thread: whether the body still comes fast enough.
  bool fast_enough(std::size_t size);

  upload_service& service_;
  httpd::connection_ptr connection_;
  clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  upload_folder folder_;
  int fd_ = -1;
  std::string temporary_;
  std::string name_;
};

bool upload_job::prepare(const httpd::request& request) {
  std::string target = request.destination;
  target.erase(std::min(target.find('?'), target.size()));
  const std::size_t slash = target.rfind('/');
  if (target.empty() || target[0] != '/' || slash == std::string::npos) {
    upload_answer(*connection_, 400, "Bad request target.");
    return false;
  }
  // The folder: the way downloads decode it; the name: one segment.
  if (folder_.set_path(target.substr(0, slash + 1)) != 0) {
    upload_answer(*connection_, 403, "The folder may not be written.");
    return false;
  }
  std::string decoded;
  if (!connection_handler::decode_path("/" + target.substr(slash + 1), decoded) ||
      !upload_service::valid_name(decoded.substr(1))) {
    upload_answer(*connection_, 400, "Bad file name.");
    return false;
  }
  name_ = decoded.substr(1);
  if (!request.chunked && !request.has_content_length) {
    upload_answer(*connection_, 411, "Length required.");
    return false;
  }

  const int status = folder_.open(service_.cache.root());
  if (status != 0) {
    upload_answer(*connection_, status, status == 409 ? "No such folder." : "The folder may not be written.");
    return false;
  }
  // A name taken already gets a number: one that cannot hold any is refused
  // now, not once the whole body has come.
  struct stat existing {};
  if (upload_service::numbered_name(name_, 1).empty() &&
      ::fstatat(folder_.fd(), name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    upload_answer(*connection_, 400, "Bad file name.");
    return false;
  }
  if (request.has_content_length && request.content_length > folder_.free_space()) {
    upload_answer(*connection_, 507, "Not enough free space.");
    return false;
  }

  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    const std::string name = put_temporary_prefix + random_suffix();
    fd_ = ::openat(folder_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = name;
      break;
    }
    if (errno == EEXIST)
      continue;
    const int error = errno;
    if (upload_folder::no_space(error))
      upload_answer(*connection_, 507, "Not enough free space.");
    else if (error == EACCES || error == EROFS || error == EPERM)
      upload_answer(*connection_, 403, "The folder may not be written.");
    else
      upload_answer(*connection_, 500, "The file could not be made.");
    return false;
  }
  if (fd_ < 0) {
    upload_answer(*connection_, 500, "The file could not be made.");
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
  if (!last && !fast_enough(size)) {
    Logger::notify("upload ended,info:", "slower than the slowest rate allowed");
    service_.post([self] { self->fail(408, "The upload is too slow."); });
    return;
  }
  service_.post([self, data, size, last] { self->store(data, size, last); });
}

bool upload_job::fast_enough(std::size_t size) {
  window_bytes_ += size;
  const auto now = clock::now();
  const auto window = service_.limits.rate_window;
  if (now - window_start_ < window)
    return true;
  const auto wanted = static_cast<std::uint64_t>(service_.limits.slowest_rate) *
                      static_cast<std::uint64_t>(window.count()) / 1000;
  if (window_bytes_ < wanted)
    return false;
  window_start_ = now;
  window_bytes_ = 0;
  return true;
}

void upload_job::store(const char* data, std::size_t size, bool last) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int error = errno;
      Logger::error("upload write failed,info:", std::strerror(error));
      if (upload_folder::no_space(error))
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
  std::string final_name;
  const int error = folder_.commit(fd_, temporary_, name_, final_name);
  if (error != 0) {
    std::string text;
    const int status = upload_folder::commit_status(error, text);
    fail(status, text);
    return;
  }
  temporary_.clear();
  const std::string path = folder_.path() + final_name;
  folder_.forget(service_.cache, final_name);
  Logger::notify("uploaded:", path);
  upload_answer(*connection_, 201, "Created " + final_name, resources::url_path(path));
}

void upload_job::fail(int status, const std::string& text) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
    temporary_.clear();
  }
  if (status != 0)
    upload_answer(*connection_, status, text);
}

} // namespace

int rename_no_replace(int dir, const std::string& from, const std::string& to, bool link_only) {
  if (!link_only) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    if (errno != EINVAL && errno != ENOSYS)
      return errno;
  }
  // File systems without the flag: a hard link fails on an existing name too.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
    return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

upload_service::upload_service(file_cache& c, upload_limits l, std::vector<stale_rule> more_stale,
                               int writers)
    : cache(c), limits(l), writers_(writers) {
  // What a killed server left: hidden, taking space, never completed.
  std::string root = cache.root();
  more_stale.insert(more_stale.begin(), stale_put_bodies(kStallSeconds));
  post([this, root, rules = std::move(more_stale)] { sweep_stale_temporaries(root, rules, stopping_); });
}

upload_service::~upload_service() {
  stop();
}

void upload_service::stop() {
  stopping_ = true;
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

bool upload_service::enter(httpd::connection& connection,
                           const std::vector<httpd::response_header>& extra) {
  if (running_.fetch_add(1) >= limits.most_at_once) {
    --running_;
    respond_busy(connection, "Too many uploads at once.", extra);
    return false;
  }
  if (spare_descriptors() < limits.descriptor_reserve + kUploadDescriptors) {
    --running_;
    Logger::notify("upload refused,info:", "too few descriptors left");
    respond_busy(connection, "The server is busy.", extra);
    return false;
  }
  return true;
}

void upload_service::leave() {
  --running_;
}

void upload_service::put(const httpd::request& request, httpd::connection_ptr connection) {
  if (!enter(*connection))
    return;
  auto job = std::make_shared<upload_job>(*this, std::move(connection));
  if (job->prepare(request))
    job->next();
}

bool upload_service::valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kNameLimit)
    return false;
  // The names uploads write to before they are complete.
  if (is_upload_temporary(name.c_str()))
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
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    dot = name.size();
  const std::string mark = " (" + std::to_string(n) + ")";
  const std::size_t rest = mark.size() + name.size() - dot;
  if (rest >= kNameLimit)
    return std::string();
  // A long name loses the end of its stem, never half a character of it.
  std::size_t stem = std::min(dot, kNameLimit - rest);
  while (stem > 0 && stem < dot && (static_cast<unsigned char>(name[stem]) & 0xC0) == 0x80)
    --stem;
  if (stem == 0)
    return std::string();
  return name.substr(0, stem) + mark + name.substr(dot);
}

} // namespace server2
} // namespace http
