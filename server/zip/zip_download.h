// Folder downloads as one zip: which requests ask for one, their answer, and the threads that make them.
#pragma once

#include "server/httpd/connection.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace http {
namespace server2 {

// "GET /folder?zip" (with or without the folder's trailing slash) answers the
// folder as a zip archive made while it is sent. Each archive is made on a
// thread of its own, since it waits for the client whenever the client reads
// slower than the disk: a handler pool thread is never held for it.
class zip_download {
public:
  // Archives made at once; a request beyond them is answered 503.
  static constexpr std::size_t most_at_once = 8;

  // `root_folder`: the shared folder, as the file cache names it.
  explicit zip_download(std::string root_folder);
  // Stops every archive and waits for its thread.
  ~zip_download();
  zip_download(const zip_download&) = delete;
  zip_download& operator=(const zip_download&) = delete;

  // True when the raw request target is a path followed by exactly "?zip";
  // `path_target` is then the target without it.
  static bool asks_for_zip(const std::string& target, std::string& path_target);

  // Answers `path_target` when it names a folder: the head, and for GET the
  // archive on a thread of its own. False, answering nothing, when it names
  // no folder: the caller answers the target as if "?zip" had not been there.
  bool answer(const std::string& path_target, bool with_body, httpd::connection_ptr connection);

  // Ends the archives being made, waits for their threads and refuses new
  // ones. From any thread but an archive's own.
  void stop_all();

  // Archives being made right now.
  std::size_t running() const;

  // "attachment" with the name as an ASCII fallback and as UTF-8, plus ".zip".
  static std::string content_disposition(const std::string& name);

private:
  struct job;
  // Joins the threads of archives that have ended. Under mutex_.
  void reap_locked();
  std::size_t running_locked() const;

  std::string root_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<job>> jobs_;
  bool stopping_ = false;
};

} // namespace server2
} // namespace http
