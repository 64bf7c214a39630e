// New folders by MKCOL, under the rules of uploads: a checked parent, a checked name, nothing replaced.
#include "server/upload/make_folder.h"

#include "common/Logger.h"
#include "server/files/connection_handler.h"
#include "server/files/file_cache.h"
#include "server/files/resouces_sources.h"
#include "server/upload/upload.h"
#include "server/upload/upload_folder.h"
#include "server/upload/upload_temporary.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace http {
namespace server2 {

// Makes one folder for a request and answers it on every path. The target is split at its last
// slash: the name is decoded and checked here, the parent is left to upload_folder, and mkdirat()
// joins the two. Checks run from cheap to costly and each failure returns at once, so nothing on
// disk changes before the mkdirat().
void make_folder(file_cache& cache, const httpd::request& request, httpd::connection_ptr connection) {
  std::string target = request.destination;
  // Without a '?' find() gives npos, min() turns it into the size, and nothing is erased.
  target.erase(std::min(target.find('?'), target.size()));
  if (target.size() > 1 && target.back() == '/')
    target.pop_back();
  const std::size_t slash = target.rfind('/');
  // One trailing slash was dropped above, so "/a/b/" names "b", while "/" and "/a/b//" still end
  // in a slash and get 400.
  if (target.empty() || target[0] != '/' || slash == std::string::npos || slash + 1 == target.size()) {
    upload_answer(*connection, 400, "Bad folder name.");
    return;
  }
  std::string decoded;
  // The slash put in front makes the single name a path for decode_path(); substr(1) takes it off
  // again.
  if (!connection_handler::decode_path("/" + target.substr(slash + 1), decoded)) {
    upload_answer(*connection, 403, "The folder may not be made.");
    return;
  }
  const std::string name = decoded.substr(1);
  if (!upload_service::valid_name(name) || is_upload_temporary(name.c_str())) {
    upload_answer(*connection, 400, "Bad folder name.");
    return;
  }
  if (request.chunked || request.content_length > 0) {
    upload_answer(*connection, 415, "MKCOL takes no body.");
    return;
  }
  upload_folder parent;
  // The parent keeps its slash and is passed on undecoded: "/a/b" gives "/a/".
  const int status = parent.open(cache.root(), target.substr(0, slash + 1));
  if (status != 0) {
    upload_answer(*connection, status, status == 409 ? "No such folder." : "The folder may not be written.");
    return;
  }
  // Relative to the open parent, so the folder lands in the one just checked even if its path is
  // renamed meanwhile. An existing name fails with EEXIST: of two equal requests at once, one gets
  // 201 and the other 405.
  if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0) {
    // Saved at once, as later calls may overwrite errno.
    const int error = errno;
    if (error == EEXIST)
      upload_answer(*connection, 405, "The name is taken.");
    else if (error == EACCES || error == EPERM || error == EROFS)
      upload_answer(*connection, 403, "The folder may not be written.");
    else if (upload_folder::no_space(error))
      upload_answer(*connection, 507, "Not enough free space.");
    else if (error == ENAMETOOLONG)
      upload_answer(*connection, 400, "Bad folder name.");
    else
      upload_answer(*connection, 500, "The folder could not be made.");
    return;
  }
  ::fsync(parent.fd());
  parent.forget(cache, name);
  Logger::notify("folder made:", parent.path() + name);
  upload_answer(*connection, 201, "Created " + name, resources::url_path(parent.path() + name + "/"));
}

} // namespace server2
} // namespace http
