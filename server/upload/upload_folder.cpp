// Checks an upload's target folder and places finished files in it without replacing anything.
#include "server/upload/upload_folder.h"

#include "server/files/connection_handler.h"
#include "server/files/file_cache.h"
#include "server/upload/upload.h"
#include "server/upload/upload_temporary.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace http {
namespace server2 {

namespace {

// Numbered names tried before an upload gives up.
constexpr unsigned kNumberLimit = 10000;

// The folder's real path, read back from the open descriptor.
std::string path_of(int fd) {
  // The kernel's link text has no terminating zero, so the string is built from the returned
  // length. A failed read gives an empty path, which inside() never accepts, so the callers then
  // refuse the folder.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/")
    return !path.empty() && path[0] == '/';
  // The byte after the root must be "/": with root "/srv/share", "/srv/share/a" passes but
  // "/srv/share2" does not.
  return path == root || (path.compare(0, root.size(), root) == 0 && path.size() > root.size() &&
                          path[root.size()] == '/');
}

} // namespace

void upload_answer(httpd::connection& connection, int status, const std::string& text,
                   const std::string& location) {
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

// Also closes a folder that open() refused with 403, since that path leaves `fd_` set.
upload_folder::~upload_folder() {
  if (fd_ >= 0)
    ::close(fd_);
}

int upload_folder::open(const std::string& root, const std::string& target) {
  const int status = set_path(target);
  return status != 0 ? status : open(root);
}

int upload_folder::set_path(const std::string& target) {
  std::string folder = target;
  if (folder.empty() || folder.back() != '/')
    folder += '/';
  if (!connection_handler::decode_path(folder, path_))
    return 403;
  // Compared after decoding, so a percent-encoded spelling is caught as well. The final "/" added
  // above makes "/_internal_" match all 12 characters.
  if (path_.compare(0, 12, "/_internal_/") == 0 || path_.compare(0, 12, "/_external_/") == 0 ||
      names_upload_temporary(path_))
    return 403;
  return 0;
}

int upload_folder::open(const std::string& root) {
  fd_ = ::open((root + path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0)
    return errno == EACCES ? 403 : 409;
  // Checked on the open folder: links inside the share may lead anywhere
  // for downloads, but uploads stay inside it.
  char* real_root = ::realpath(root.empty() ? "/" : root.c_str(), nullptr);
  // The null test must come first, because a failed realpath() cannot be turned into a string; the
  // folder is then refused.
  const bool ok = real_root && inside(path_of(fd_), real_root);
  std::free(real_root);
  return ok ? 0 : 403;
}

unsigned long long upload_folder::free_space() const {
  struct statvfs space {};
  if (fd_ < 0 || ::fstatvfs(fd_, &space) != 0)
    return 0;
  // Blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes give 4096000. Widening
  // comes before the multiplication.
  return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
}

int upload_folder::commit(int& fd, const std::string& temporary, const std::string& name,
                          std::string& placed) const {
  // Errors delayed by the file system may show only here or at close, so both must succeed before
  // the file gets its name. Each errno is saved at once, as the next call may overwrite it.
  const bool flushed = ::fsync(fd) == 0;
  const int flush_error = errno;
  const bool closed = ::close(fd) == 0;
  const int close_error = errno;
  // Cleared even when close failed, so the caller's cleanup does not close the number again after
  // another thread has reused it.
  fd = -1;
  if (!flushed)
    return flush_error;
  if (!closed)
    return close_error;
  // n = 0 tries the plain name: if "a.txt" is taken, "a (1).txt" follows, up to 9999. The move
  // itself detects a taken name, so two uploads finishing together cannot both get it.
  for (unsigned n = 0; n < kNumberLimit; ++n) {
    const std::string candidate = upload_service::numbered_name(name, n);
    // Too long to hold a number.
    if (candidate.empty())
      return ENAMETOOLONG;
    const int error = rename_no_replace(fd_, temporary, candidate);
    if (error == EEXIST)
      continue;
    if (error != 0)
      return error;
    placed = candidate;
    // The new name survives a crash too.
    ::fsync(fd_);
    return 0;
  }
  return EEXIST;
}

int upload_folder::commit_status(int error, std::string& text) {
  if (no_space(error)) {
    text = "Not enough free space.";
    return 507;
  }
  if (error == ENAMETOOLONG) {
    text = "Bad file name.";
    return 400;
  }
  if (error == EEXIST) {
    text = "Too many files of that name.";
    return 409;
  }
  text = "The file could not be stored.";
  return 500;
}

// For "/a/b/" and "x.txt" this drops "/a/b/", "/a/b" and "/a/b/x.txt"; the root "/" has no shorter
// spelling.
void upload_folder::forget(file_cache& cache, const std::string& name) const {
  cache.forget(path_);
  if (path_.size() > 1)
    cache.forget(path_.substr(0, path_.size() - 1));
  cache.forget(path_ + name);
}

std::string upload_folder::path_below(const std::string& root, int fd) {
  char* real_root = ::realpath(root.empty() ? "/" : root.c_str(), nullptr);
  if (!real_root)
    return std::string();
  std::string top = real_root;
  std::free(real_root);
  const std::string path = path_of(fd);
  if (!inside(path, top))
    return std::string();
  // With top "/srv/share", "/srv/share/a" becomes "/a/" and the share itself becomes "/". A top of
  // "/" has nothing to cut, as its slash already starts the request path.
  std::string below = top == "/" ? path : path.substr(top.size());
  if (below.empty() || below.back() != '/')
    below += '/';
  return below;
}

bool upload_folder::no_space(int error) {
  return error == ENOSPC || error == EDQUOT;
}

} // namespace server2
} // namespace http
