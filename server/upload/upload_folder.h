// The folder an upload writes into, and the step that makes a complete temporary file a file of the share.
#pragma once

#include "server/httpd/connection.h"

#include <string>

namespace http {
namespace server2 {

class file_cache;

// A short plain-text answer of uploads and new folders, with a Location when given.
void upload_answer(httpd::connection& connection, int status, const std::string& text,
                   const std::string& location = std::string());

// A folder of the share opened for uploads: PUT, resumable uploads and new
// folders check their target the same way and finish their files the same way.
class upload_folder {
public:
  upload_folder() = default;
  ~upload_folder();
  upload_folder(const upload_folder&) = delete;
  upload_folder& operator=(const upload_folder&) = delete;

  // Opens the folder that the undecoded request path `target` names below
  // `root` (with or without its final "/"). 0, or the status to answer: 403
  // for a folder under "/_internal_/" or "/_external_/" or named like an
  // upload's temporary file, a path that may not
  // be decoded, a folder that resolves outside the share through symbolic
  // links or may not be read; 409 for a missing folder.
  int open(const std::string& root, const std::string& target);
  // The two steps of open(): the path alone (403), then the folder on disk.
  int set_path(const std::string& target);
  int open(const std::string& root);

  int fd() const { return fd_; }
  // Decoded request path of the folder, ending in "/".
  const std::string& path() const { return path_; }
  // Free bytes for an unprivileged writer; 0 when unknown.
  unsigned long long free_space() const;

  // Flushes and closes `fd` (set to -1), then moves `temporary` to `name` or
  // to the first free numbered name ("name (1).ext" …), never replacing any
  // entry, and flushes the folder. 0 with the name in `placed`, or an errno:
  // EEXIST when every numbered name is taken, ENAMETOOLONG when a taken name
  // cannot hold a number. `temporary` stays on failure.
  int commit(int& fd, const std::string& temporary, const std::string& name,
             std::string& placed) const;

  // The answer to a failed commit(): 507 no space, 400 a name too long, 409
  // every numbered name taken, 500 otherwise; the text in `text`.
  static int commit_status(int error, std::string& text);

  // After a new entry `name`: the folder's listing and the entry are read anew.
  void forget(file_cache& cache, const std::string& name) const;

  // The request path ("/a/b/") of the open folder `fd` below the shared
  // folder `root` ("" for "/"), or "" when it is not below it.
  static std::string path_below(const std::string& root, int fd);

  // ENOSPC and EDQUOT.
  static bool no_space(int error);

private:
  int fd_ = -1;
  std::string path_;
};

} // namespace server2
} // namespace http
