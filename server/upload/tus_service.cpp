// The resumable-upload endpoint: version check, creation, offsets, termination.
#include "server/upload/tus_service.h"

#include "common/Logger.h"
#include "server/files/resouces_sources.h"
#include "server/files/conditional.h"
#include "server/files/file_cache.h"
#include "server/upload/upload.h"
#include "server/upload/tus_answer.h"
#include "server/upload/tus_patch.h"
#include "server/upload/upload_folder.h"
#include "server/upload/upload_temporary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http {
namespace server2 {

namespace {

// Answers the requests of the resumable-upload endpoint. serve splits the destination into folder
// and id, checks the protocol version and picks a handler by method and by whether an id is
// present. The handlers open the target folder and work from the upload's files there, through
// tus_store; create makes those files, and patch hands the request to a tus_patch object that
// outlives the call. Requests for one upload meet in its store entry, whose mutex and generation
// let remove stop a PATCH that is still running. The helpers at the top decode the file name a
// client sends in Upload-Metadata.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  // The '-' and '_' of the URL-safe alphabet count as the same values as '+' and '/'.
  if (c == '+' || c == '-')
    return 62;
  if (c == '/' || c == '_')
    return 63;
  return -1;
}

// Standard base64, padding optional; false on any other byte.
bool base64_decode(const std::string& text, std::string& out) {
  out.clear();
  unsigned bits = 0;
  int count = 0;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=')
    --end;
  // Base64 never needs more than two padding characters; fewer than needed, or none, is accepted.
  if (text.size() - end > 2)
    return false;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0)
      return false;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Six bits left over mean a lone last character, which cannot make a byte: "Y" is refused, while
  // "YQ" leaves 4 and gives "a".
  return count < 6;
}

// The value of `key` in an Upload-Metadata field: "key base64,key base64,key".
bool metadata_value(const std::string& field, const std::string& key, std::string& out) {
  std::size_t begin = 0;
  // Each turn handles one comma-separated pair. In "filetype dGV4dA==,filename YS50eHQ=" the key
  // "filename" is met on the second turn and gives "a.txt". The first match decides, even when its
  // value does not decode.
  while (begin <= field.size()) {
    std::size_t end = field.find(',', begin);
    if (end == std::string::npos)
      end = field.size();
    std::size_t a = begin;
    while (a < end && field[a] == ' ')
      ++a;
    const std::size_t space = field.find(' ', a);
    const std::size_t key_end = space < end ? space : end;
    if (field.compare(a, key_end - a, key) == 0 && key_end - a == key.size()) {
      std::size_t v = key_end;
      while (v < end && field[v] == ' ')
        ++v;
      // A key without a value leaves v equal to v_end, so the result is an empty string and true;
      // the caller has to judge the empty value.
      std::size_t v_end = end;
      while (v_end > v && field[v_end - 1] == ' ')
        --v_end;
      return base64_decode(field.substr(v, v_end - v), out);
    }
    begin = end + 1;
  }
  return false;
}

// An open folder for a request about an existing upload: a folder that is
// not there holds no upload.
int open_for_upload(upload_folder& folder, const std::string& root, const std::string& target) {
  const int status = folder.open(root, target);
  return status == 409 ? 404 : status;
}

} // namespace

// Before C++17 a static constexpr member that is bound to a reference needs a definition outside
// the class.
constexpr const char* tus_service::version;
constexpr const char* tus_service::extensions;

// Both are kept as references, so the upload service and the store must outlive this object.
tus_service::tus_service(upload_service& u, tus_store& s) : uploads(u), store(s) {}

bool tus_service::asks_for_tus(const std::string& destination, std::string& folder, std::string& id,
                               bool& has_id) {
  const std::size_t mark = destination.find('?');
  if (mark == std::string::npos)
    return false;
  const std::string query = destination.substr(mark + 1);
  if (query == "tus") {
    has_id = false;
    id.clear();
  } else if (query.compare(0, 4, "tus=") == 0) {
    // "tus=" with nothing behind it still counts as having an id; serve then answers 404 because
    // the empty id is not valid.
    has_id = true;
    id = query.substr(4);
  } else {
    return false;
  }
  folder = destination.substr(0, mark);
  return true;
}

void tus_service::serve(const httpd::request& request, httpd::connection_ptr connection) {
  std::string folder, id;
  bool has_id = false;
  // The result is not looked at: serve expects a destination that asks_for_tus accepts, and folder
  // stays empty for one without a query.
  asks_for_tus(request.destination, folder, id, has_id);
  const std::string& method = request.method;
  // Comes before the version check because OPTIONS is how a client learns which version is spoken
  // here.
  if (method == "OPTIONS" && !has_id) {
    options(folder, std::move(connection));
    return;
  }
  const std::string* resumable = request.field("Tus-Resumable");
  if (!resumable || *resumable != version) {
    tus::answer(*connection, 412, {{"Tus-Version", version}}, "Tus-Resumable 1.0.0 is needed.");
    return;
  }
  if (!has_id && method == "POST") {
    create(request, folder, std::move(connection));
    return;
  }
  if (has_id && (method == "HEAD" || method == "PATCH" || method == "DELETE")) {
    // Checked before a handler runs, since the id becomes part of file names. The HEAD answer gets
    // an empty text because a HEAD response carries no body.
    if (!tus_store::valid_id(id)) {
      tus::answer(*connection, 404, method == "HEAD" ? "" : "No such upload.");
      return;
    }
    if (method == "HEAD")
      head(folder, id, std::move(connection));
    else if (method == "PATCH")
      patch(request, folder, id, std::move(connection));
    else
      remove(folder, id, std::move(connection));
    return;
  }
  tus::answer(*connection, 405,
              {{"Allow", has_id ? "HEAD, PATCH, DELETE" : "OPTIONS, POST"}},
              "Method not supported here.");
}

void tus_service::options(const std::string& target, httpd::connection_ptr connection) {
  upload_folder folder;
  const int status = folder.open(uploads.cache.root(), target);
  if (status != 0) {
    tus::answer(*connection, status, status == 409 ? "No such folder." : "The folder may not be written.");
    return;
  }
  // Tus-Max-Size is the free space at this moment; create compares the announced length with a
  // fresh figure.
  tus::answer(*connection, 204,
              {{"Tus-Version", version},
               {"Tus-Extension", extensions},
               {"Tus-Max-Size", std::to_string(folder.free_space())}});
}

void tus_service::create(const httpd::request& request, const std::string& target,
                         httpd::connection_ptr connection) {
  std::uint64_t length = 0;
  if (!tus::parse_number(request.field("Upload-Length"), length)) {
    tus::answer(*connection, 400, "Upload-Length is needed.");
    return;
  }
  const std::string* metadata = request.field("Upload-Metadata");
  std::string name;
  // A name that looks like an upload temporary is refused as well, since the finished file would
  // be taken for one of those.
  if (!metadata || !metadata_value(*metadata, "filename", name) ||
      !upload_service::valid_name(name) || is_upload_temporary(name.c_str())) {
    tus::answer(*connection, 400, "Bad file name.");
    return;
  }
  upload_folder folder;
  const int status = folder.open(uploads.cache.root(), target);
  if (status != 0) {
    tus::answer(*connection, status, status == 409 ? "No such folder." : "The folder may not be written.");
    return;
  }
  if (length > folder.free_space()) {
    tus::answer(*connection, 413, "Larger than the free space.");
    return;
  }
  const std::string id = tus_store::new_id();
  // The place is taken before anything is written to disk, so a full store costs no files. The
  // failure path after tus_store::create must give it back with drop.
  tus_store::entry_ptr entry = store.reserve(folder.path(), id);
  if (!entry) {
    tus::answer(*connection, 503, {{"Retry-After", std::to_string(busy_retry_seconds)}},
                "Too many unfinished uploads.");
    return;
  }
  const int error = tus_store::create(folder.fd(), id, length, name);
  if (error != 0) {
    store.drop(id);
    if (upload_folder::no_space(error))
      tus::answer(*connection, 507, "Not enough free space.");
    else if (error == EACCES || error == EROFS || error == EPERM)
      tus::answer(*connection, 403, "The folder may not be written.");
    else
      tus::answer(*connection, 500, "The upload could not be made.");
    return;
  }
  // Uses the path as the client sent it, so the address leads back through asks_for_tus to the
  // same folder and id.
  std::vector<httpd::response_header> headers{{"Location", target + "?tus=" + id}};
  // No PATCH has to follow an upload of zero bytes, so it is completed here and the answer names
  // the placed file instead of an expiry.
  if (length == 0) {
    // Nothing to wait for: the file lands now.
    std::string placed;
    const int status_done = tus_patch::finish(*this, folder, id, name, placed);
    if (status_done != 0) {
      tus::answer(*connection, status_done, "The file could not be stored.");
      return;
    }
    headers.push_back({"Upload-Offset", "0"});
    headers.push_back({"Content-Location", resources::url_path(folder.path() + placed)});
    tus::answer(*connection, 201, headers);
    return;
  }
  // Read back so that Upload-Expires follows from the data file's own modification time, the same
  // basis load uses to expire it.
  tus_store::state created;
  tus_store::load(folder.fd(), id, created);
  headers.push_back({"Upload-Expires", conditional::http_date(created.expires())});
  Logger::notify("upload begun:", folder.path() + name);
  tus::answer(*connection, 201, headers);
}

void tus_service::head(const std::string& target, const std::string& id,
                       httpd::connection_ptr connection) {
  upload_folder folder;
  const int status = open_for_upload(folder, uploads.cache.root(), target);
  tus_store::state state;
  // The order matters: the folder's descriptor is used only when open succeeded. The answers here
  // have no text because this is a HEAD.
  if (status != 0 || !tus_store::load(folder.fd(), id, state)) {
    tus::answer(*connection, status != 0 ? status : 404, {{"Cache-Control", "no-store"}});
    return;
  }
  // The offset is the data file's size just now. no-store keeps a cache from repeating an old
  // offset, with which the next PATCH would get a 409.
  tus::answer(*connection, 200,
              {{"Upload-Offset", std::to_string(state.offset)},
               {"Upload-Length", std::to_string(state.length)},
               {"Upload-Expires", conditional::http_date(state.expires())},
               {"Cache-Control", "no-store"}});
}

void tus_service::patch(const httpd::request& request, const std::string& target,
                        const std::string& id, httpd::connection_ptr connection) {
  // Must be owned by a shared_ptr, as next calls shared_from_this. After a refusal the object dies
  // on return and gives its place back; otherwise the pending callbacks keep it alive.
  auto job = std::make_shared<tus_patch>(*this, std::move(connection), id);
  if (job->prepare(request, target))
    job->next();
}

void tus_service::remove(const std::string& target, const std::string& id,
                         httpd::connection_ptr connection) {
  upload_folder folder;
  const int status = open_for_upload(folder, uploads.cache.root(), target);
  tus_store::state state;
  if (status != 0 || !tus_store::load(folder.fd(), id, state)) {
    tus::answer(*connection, status != 0 ? status : 404, "No such upload.");
    return;
  }
  // find would add an entry for an unknown id, so it comes after the load has shown that the
  // upload exists.
  tus_store::entry_ptr entry = store.find(folder.path(), id);
  {
    std::lock_guard<std::mutex> lock(entry->mutex);
    // A PATCH still running stops at its next piece.
    ++entry->generation;
    tus_store::remove(folder.fd(), id);
  }
  // Only the store's own pointer goes. A PATCH that holds the entry keeps it alive and can still
  // see the raised generation.
  store.drop(id);
  tus::answer(*connection, 204, std::vector<httpd::response_header>());
}

} // namespace server2
} // namespace http
