// PATCH of a resumable upload: the offset check, writes as bytes arrive, the file placed after the last byte.
#include "server/upload/tus_patch.h"

#include "common/Logger.h"
#include "server/files/resouces_sources.h"
#include "server/files/conditional.h"
#include "server/files/file_cache.h"
#include "server/upload/upload.h"
#include "server/upload/tus_answer.h"
#include "server/upload/tus_service.h"

#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http {
namespace server2 {

namespace {

// Carries one PATCH from its checks to its answer. prepare refuses a request that does not fit the
// upload, or opens the data file and takes the upload over by raising the generation in the shared
// entry. Then next, on_piece and store take turns: one piece is read, handed to a writer and
// written, and only then is another asked for, so bytes stay in order. The last piece leads to
// done, which reports the offset or, once the upload is complete, has finish turn the data file
// into the folder's file.
constexpr char kOffsetType[] = "application/offset+octet-stream";

bool offset_type(const std::string* value) {
  if (!value)
    return false;
  // Without a ';' find gives npos and the minimum falls back to the whole value. Parameters and
  // the spaces before them are cut off, so "application/offset+octet-stream ; a=b" is accepted.
  const std::size_t end = std::min(value->find(';'), value->size());
  std::size_t last = end;
  while (last > 0 && (*value)[last - 1] == ' ')
    --last;
  return last == sizeof kOffsetType - 1 && ::strncasecmp(value->c_str(), kOffsetType, last) == 0;
}

} // namespace

tus_patch::tus_patch(tus_service& service, httpd::connection_ptr connection, std::string id)
    : service_(service), connection_(std::move(connection)), id_(std::move(id)) {}

// Runs once the last callback holding the object is gone, so the early returns in prepare and
// store need no cleanup of their own.
tus_patch::~tus_patch() {
  if (entered_)
    service_.uploads.leave();
  if (fd_ >= 0)
    ::close(fd_);
}

bool tus_patch::prepare(const httpd::request& request, const std::string& target) {
  if (!offset_type(request.field("Content-Type"))) {
    tus::answer(*connection_, 415, "Content-Type must be application/offset+octet-stream.");
    return false;
  }
  std::uint64_t offset = 0;
  if (!tus::parse_number(request.field("Upload-Offset"), offset)) {
    tus::answer(*connection_, 400, "Upload-Offset is needed.");
    return false;
  }
  // A PATCH takes one of the places of uploads under way, as a PUT does.
  if (!service_.uploads.enter(*connection_, {{"Tus-Resumable", tus_service::version}}))
    return false;
  entered_ = true;
  int status = folder_.open(service_.uploads.cache.root(), target);
  if (status != 0) {
    tus::answer(*connection_, status == 409 ? 404 : status, "No such upload.");
    return false;
  }
  tus_store::state state;
  if (!tus_store::load(folder_.fd(), id_, state)) {
    tus::answer(*connection_, 404, "No such upload.");
    return false;
  }
  // Looked up only after a first load succeeded, because find adds an entry for an id it does not
  // know.
  entry_ = service_.store.find(folder_.path(), id_);
  std::lock_guard<std::mutex> lock(entry_->mutex);
  // Again under the entry: a PATCH before this one may have written since.
  if (!tus_store::load(folder_.fd(), id_, state)) {
    tus::answer(*connection_, 404, "No such upload.");
    return false;
  }
  if (offset != state.offset) {
    tus::answer(*connection_, 409, {{"Upload-Offset", std::to_string(state.offset)}},
                "The upload is at another offset.");
    return false;
  }
  // load refuses an offset past the length, so the subtraction cannot wrap. With length 100 and
  // offset 40, a Content-Length of 61 is refused. A body without Content-Length is measured piece
  // by piece in store.
  if (request.has_content_length && request.content_length > state.length - state.offset) {
    tus::answer(*connection_, 400, "The body passes Upload-Length.");
    return false;
  }
  fd_ = ::openat(folder_.fd(), tus_store::data_name(id_).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    tus::answer(*connection_, 404, "No such upload.");
    return false;
  }
  // Raised after the checks, so a refused request does not push out a running PATCH. The older
  // PATCH finds the number changed at its next piece and stops.
  generation_ = ++entry_->generation;
  start_ = at_ = state.offset;
  length_ = state.length;
  name_ = state.name;
  return true;
}

void tus_patch::next() {
  connection_->read_body([self = shared_from_this()](const boost::system::error_code& ec,
                                                     const char* data, std::size_t size, bool last) {
    self->on_piece(ec, data, size, last);
  });
}

void tus_patch::on_piece(const boost::system::error_code& ec, const char* data, std::size_t size,
                         bool last) {
  // Network thread: the disk is left to a writer.
  auto self = shared_from_this();
  if (ec) {
    // What arrived stays for the client's next PATCH; a malformed body still gets an answer.
    if (ec == boost::beast::http::error::bad_chunk)
      service_.uploads.post([self] { tus::answer(*self->connection_, 400, "Bad chunked body."); });
    else
      Logger::notify("upload paused,info:", ec.message());
    return;
  }
  service_.uploads.post([self, data, size, last] { self->store(data, size, last); });
}

void tus_patch::store(const char* data, std::size_t size, bool last) {
  {
    // Held from the generation check to the end of the write, so that no other PATCH or DELETE can
    // take the upload over in between.
    std::lock_guard<std::mutex> lock(entry_->mutex);
    if (entry_->generation != generation_) {
      tus::answer(*connection_, 409, "Another request continued or ended this upload.");
      return;
    }
    // Example: length 100, start 40, a first piece of 50 brings at_ to 90; a second piece of 20
    // exceeds the 10 left, and the file is cut back to 40, dropping the first piece too.
    if (size > length_ - at_) {
      // A chunked body longer than the upload: none of it is kept.
      if (::ftruncate(fd_, static_cast<off_t>(start_)) != 0)
        Logger::error("upload truncate failed,info:", std::strerror(errno));
      tus::answer(*connection_, 400, "The body passes Upload-Length.");
      return;
    }
    while (size > 0) {
      // pwrite may take fewer bytes than asked, so data, size and at_ advance by what was really
      // written.
      const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        const int error = errno;
        Logger::error("upload write failed,info:", std::strerror(error));
        if (upload_folder::no_space(error))
          tus::answer(*connection_, 507, "Not enough free space.");
        else
          tus::answer(*connection_, 500, "The file could not be written.");
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      at_ += static_cast<std::uint64_t>(n);
    }
    if (last) {
      done();
      return;
    }
  }
  // Called with the entry released, so another request can take over while this one waits for
  // bytes.
  next();
}

void tus_patch::done() {
  // A body that ends before the upload does is no error: the client goes on from the offset sent
  // back. Expiry is counted from now, since the file has just been written or touched.
  if (at_ < length_) {
    // An empty PATCH counts as activity too.
    if (at_ == start_)
      ::futimens(fd_, nullptr);
    tus_store::state state;
    state.modified = std::time(nullptr);
    tus::answer(*connection_, 204,
                {{"Upload-Offset", std::to_string(at_)},
                 {"Upload-Expires", conditional::http_date(state.expires())}});
    return;
  }
  ::close(fd_);
  // Keeps the destructor from closing the same number again, when it may already belong to another
  // open file.
  fd_ = -1;
  std::string placed;
  const int status = finish(service_, folder_, id_, name_, placed);
  if (status != 0) {
    tus::answer(*connection_, status, "The file could not be stored.");
    return;
  }
  tus::answer(*connection_, 204,
              {{"Upload-Offset", std::to_string(at_)},
               {"Content-Location", resources::url_path(folder_.path() + placed)}});
}

int tus_patch::finish(tus_service& service, const upload_folder& folder, const std::string& id,
                      const std::string& name, std::string& placed) {
  const std::string data = tus_store::data_name(id);
  int fd = ::openat(folder.fd(), data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return 404;
  // The state file is removed only after commit succeeded, so a failure here leaves the recorded
  // length and name in place.
  const int error = folder.commit(fd, data, name, placed);
  if (error != 0) {
    Logger::error("upload could not be stored,info:", std::strerror(error));
    std::string text;
    return upload_folder::commit_status(error, text);
  }
  ::unlinkat(folder.fd(), tus_store::state_name(id).c_str(), 0);
  if (auto entry = service.store.find(folder.path(), id))
    ++entry->generation;
  service.store.drop(id);
  folder.forget(service.uploads.cache, placed);
  Logger::notify("uploaded:", folder.path() + placed);
  return 0;
}

} // namespace server2
} // namespace http
