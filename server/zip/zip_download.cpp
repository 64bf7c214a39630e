// Folder downloads as zip archives: request matching, the answer head, one thread per archive.
#include "server/zip/zip_download.h"

#include "common/Logger.h"
#include "server/files/connection_handler.h"
#include "server/zip/zip_stream.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace http {
namespace server2 {

namespace {

// Turns a folder request into a zip response. asks_for_zip recognises the target; answer maps it
// to a folder below root_, compares real paths, and then either sets the head itself or hands the
// connection to a new thread that runs a zip_stream. The list of jobs and the stopping flag are
// shared by the callers and guarded by mutex_, while each job's finished flag is set by its own
// thread without that lock. Ended threads are joined by a later request for an archive or by
// stop_all.
const httpd::response_header_narrow kOutsideHeaders[] = {
    {"Connection", "close"},
    {"Content-Length", "0"},
};

const httpd::response_header_narrow kBusyHeaders[] = {
    {"Connection", "close"},
    {"Content-Length", "0"},
    {"Retry-After", "10"},
};

bool real_path(const std::string& path, std::string& out) {
  // Given a null buffer, realpath allocates the result itself, hence the free below. It resolves
  // every link and fails when the path does not exist.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real)
    return false;
  out = real;
  std::free(real);
  return true;
}

bool inside(const std::string& path, const std::string& root) {
  // "/" needs its own case: it already ends in the slash that the test below looks for behind the
  // root.
  if (root == "/" || path == root)
    return true;
  // The slash keeps out siblings with the same beginning: for root "/srv/share", "/srv/share2"
  // matches all ten characters but has '2' at index 10.
  return path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/';
}

// The last segment of a path, without trailing slashes.
std::string last_segment(std::string path) {
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  // With no slash left, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned;
  // "/a/b/" gives "b" and "/" gives an empty name.
  return path.substr(path.rfind('/') + 1);
}

// Characters a value of filename* may carry as they are.
bool attribute_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
  case '!': case '#': case '$': case '&': case '+': case '-':
  case '.': case '^': case '_': case '`': case '|': case '~':
    return true;
  default:
    return false;
  }
}

} // namespace

struct zip_download::job {
  std::unique_ptr<zip_stream> stream;
  std::thread thread;
  // Atomic because the archive thread sets it without holding mutex_.
  std::atomic<bool> finished{false};
};

zip_download::zip_download(std::string root_folder) : root_(std::move(root_folder)) {}

zip_download::~zip_download() {
  // Destroying a std::thread that is still joinable would terminate the program.
  stop_all();
}

bool zip_download::asks_for_zip(const std::string& target, std::string& path_target) {
  static const std::string query = "?zip";
  const std::size_t mark = target.find('?');
  // Compares everything from the first "?" on, so "/a?zip=1" and "/a?x&zip" do not match.
  if (mark == std::string::npos || target.compare(mark, std::string::npos, query) != 0)
    return false;
  path_target = target.substr(0, mark);
  return true;
}

std::string zip_download::content_disposition(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  const std::string text = zip_stream::valid_utf8(name);
  std::string fallback;
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // One "_" for each character a plain quoted name cannot carry.
    if (byte >= 0x80) {
      // Only a lead byte adds the "_": "é" is C3 A9 and gives one "_" here, but "%C3%A9" in the
      // encoded form.
      if (byte >= 0xC0)
        fallback += '_';
    } else if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\' || c == '%') {
      fallback += '_';
    } else {
      fallback += c;
    }
    if (attribute_char(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0x0F];
    }
  }
  return "attachment; filename=\"" + fallback + ".zip\"; filename*=UTF-8''" + encoded + ".zip";
}

bool zip_download::answer(const std::string& path_target, bool with_body,
                          httpd::connection_ptr connection) {
  std::string path;
  if (!connection_handler::decode_path(path_target, path))
    return false;
  const std::string folder = root_ + path;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  std::string real_root;
  std::string real_folder;
  // The whole disk shared is kept as an empty root.
  if (!real_path(root_.empty() ? "/" : root_, real_root) || !real_path(folder, real_folder))
    return false;
  // A link to a folder elsewhere on the disk is served as a page, never walked.
  if (!inside(real_folder, real_root)) {
    connection->set_status(403);
    connection->set_headers(kOutsideHeaders);
    return true;
  }

  // Named after the requested path, not the real one, so a linked folder keeps the name of its
  // link.
  std::string name = last_segment(path);
  if (name.empty())
    name = last_segment(root_);
  if (name.empty())
    name = "share";
  const httpd::response_header_narrow headers[] = {
      {"Content-Type", "application/zip"},
      {"Content-Disposition", content_disposition(name)},
      {"Connection", "close"},
  };
  // Without a body no thread is needed, so this answer does not count against the limit.
  if (!with_body) {
    connection->set_status(200);
    connection->set_headers(headers);
    return true;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
  // Checked under the same lock that adds the job, so two requests cannot both take the last
  // place.
  if (stopping_ || running_locked() >= most_at_once) {
    connection->set_status(503);
    connection->set_headers(kBusyHeaders);
    return true;
  }
  auto work = std::make_shared<job>();
  work->stream = std::make_unique<zip_stream>(real_root);
  std::vector<httpd::response_header_narrow> head(std::begin(headers), std::end(headers));
  try {
    // From here on the connection is the archive thread's alone.
    work->thread = std::thread([work, real_folder, head, connection]() mutable {
      connection->set_status(200);
      connection->set_headers(head);
      // Moved, so the lambda keeps no reference that would hold the connection open after run()
      // lets go of it.
      work->stream->run(std::move(connection), real_folder);
      work->finished = true;
    });
  } catch (const std::system_error& e) {
    // The lambda took a copy of the connection, so this one can still carry the answer.
    Logger::error("zip: no thread for the archive,info:", e.what());
    connection->set_status(503);
    connection->set_headers(kBusyHeaders);
    return true;
  }
  jobs_.push_back(std::move(work));
  return true;
}

std::size_t zip_download::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mutex is not recursive: answer, which already holds it, calls running_locked directly.
  return running_locked();
}

std::size_t zip_download::running_locked() const {
  std::size_t count = 0;
  for (const auto& work : jobs_) {
    if (!work->finished)
      ++count;
  }
  return count;
}

void zip_download::reap_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!(*it)->finished) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = jobs_.erase(it);
  }
}

void zip_download::stop_all() {
  std::list<std::shared_ptr<job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Taken out of the list so that the joins happen without the lock; a later call finds nothing
    // left to join.
    jobs.swap(jobs_);
  }
  // All are told to stop before the first join, so the waits overlap instead of adding up.
  for (const auto& work : jobs)
    work->stream->stop();
  for (const auto& work : jobs)
    work->thread.join();
}

} // namespace server2
} // namespace http
