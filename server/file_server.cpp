// Request dispatch: the Host and the share password first, then GET and HEAD
// to a connection_handler (or, for "?zip" on a folder, to the zip download,
// and for "?thumb" or "?preview" to the thumbnails), PUT, OPTIONS, MKCOL and
// the resumable uploads of "?tus" when uploads are on, and every other
// method 405.
#include "server/server.h"

#include "server/files/connection_handler.h"
#include "server/upload/make_folder.h"
#include "server/upload/upload_temporary.h"

#include <algorithm>
#include <memory>
#include <string>

namespace http {
namespace server2 {

namespace {

// "Method not supported." with its terminating zero: 22 bytes.
constexpr char kNotSupported[] = "Method not supported.";
static_assert(sizeof(kNotSupported) == 22, "405 body is 21 characters and a zero");

const httpd::response_header_narrow kNotSupportedHeaders[] = {{"Connection", "close"}};

constexpr char kNotFound[] = "Not found.\n";
const httpd::response_header_narrow kNotFoundHeaders[] = {
    {"Connection", "close"},
    {"Content-Type", "text/plain; charset=utf-8"},
    {"Content-Length", std::to_string(sizeof(kNotFound) - 1)},
};

// An upload's file before it is complete: partial data, never served.
bool hidden_upload(const std::string& target) {
  std::string path;
  return connection_handler::decode_path(target, path) && names_upload_temporary(path);
}

constexpr char kPasswordNeeded[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>需要密码</title></head>"
    "<body><h1>需要密码</h1><p>这个共享需要访问密码，请输入密码后再访问。</p></body></html>";

const httpd::response_header_narrow kPasswordNeededHeaders[] = {
    {"WWW-Authenticate", "Basic realm=\"Fendrel\", charset=\"UTF-8\""},
    {"Connection", "close"},
    {"Content-Type", "text/html;charset=utf-8"},
    {"Content-Length", std::to_string(sizeof(kPasswordNeeded) - 1)},
};

// A HEAD request gets the head alone.
void refuse(httpd::connection& connection, bool with_body) {
  connection.set_status(401);
  connection.set_headers(kPasswordNeededHeaders);
  if (with_body)
    connection.write(kPasswordNeeded, sizeof(kPasswordNeeded) - 1, nullptr);
}

constexpr char kTooManyGuesses[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>尝试过于频繁</title></head>"
    "<body><h1>尝试过于频繁</h1><p>密码尝试过于频繁，请稍后再试。</p></body></html>";

// Turned away uncompared while another guess waits for its turn.
void too_many(httpd::connection& connection, bool with_body, std::chrono::milliseconds wait) {
  const httpd::response_header_narrow headers[] = {
      {"Retry-After", std::to_string(retry_after_seconds(wait))},
      {"Connection", "close"},
      {"Content-Type", "text/html;charset=utf-8"},
      {"Content-Length", std::to_string(sizeof(kTooManyGuesses) - 1)},
  };
  connection.set_status(429);
  connection.set_headers(headers);
  if (with_body)
    connection.write(kTooManyGuesses, sizeof(kTooManyGuesses) - 1, nullptr);
}

// The waiting guess's hold on its address's slot; a turn that never comes
// (the server stopped first) frees it too.
struct waiting_turn {
  waiting_turn(std::shared_ptr<guess_throttle> t, const guess_throttle::address& a)
      : throttle(std::move(t)), from(a) {}
  ~waiting_turn() {
    if (!settled)
      throttle->abandon(from);
  }
  waiting_turn(const waiting_turn&) = delete;
  waiting_turn& operator=(const waiting_turn&) = delete;
  std::shared_ptr<guess_throttle> throttle;
  guess_throttle::address from;
  bool settled = false;
};

constexpr char kMisdirected[] =
    "This share does not answer to this host name; to allow it, start fendrel-serve with "
    "--allow-host NAME or add it under \"其他主机名\" in Fendrel's share password window.\n";

const httpd::response_header_narrow kMisdirectedHeaders[] = {
    {"Connection", "close"},
    {"Content-Type", "text/plain;charset=utf-8"},
    {"Content-Length", std::to_string(sizeof(kMisdirected) - 1)},
};

// A name the share does not know: a page elsewhere may have pointed it here.
void misdirected(httpd::connection& connection, bool with_body) {
  connection.set_status(421);
  connection.set_headers(kMisdirectedHeaders);
  if (with_body)
    connection.write(kMisdirected, sizeof(kMisdirected) - 1, nullptr);
}

} // namespace

file_server::file_server(file_cache& c)
    : cache(c), share_password_(std::make_shared<const std::string>()),
      throttle_(std::make_shared<guess_throttle>()), zips_(c.root()) {}

void file_server::set_share_password(const std::string& password) {
  std::atomic_store(&share_password_, std::make_shared<const std::string>(password));
  throttle_->forget();
}

void file_server::allow_upload(bool on, upload_limits limits) {
  if (on && !uploads_) {
    // The resumable uploads' files are looked at in the same walk as PUT's.
    resumable_store_ = std::make_unique<tus_store>(cache.root());
    uploads_ = std::make_unique<upload_service>(cache, limits,
                                                std::vector<stale_rule>{resumable_store_->stale_files()});
    resumable_ = std::make_unique<tus_service>(*uploads_, *resumable_store_);
  } else if (!on) {
    resumable_.reset();
    uploads_.reset();
    resumable_store_.reset();
  }
}

void file_server::enable_thumbnails(thumbnail_service::settings settings) {
  thumbnails_ = std::make_unique<thumbnail_service>(cache.root(), std::move(settings));
}

void file_server::stop_thumbnails() {
  if (thumbnails_)
    thumbnails_->stop();
}

void file_server::stop_uploads() {
  if (uploads_)
    uploads_->stop();
}

bool file_server::admitted(const httpd::request& request, const httpd::connection_ptr& connection) {
  const std::shared_ptr<const std::string> password = std::atomic_load(&share_password_);
  if (password->empty())
    return true;
  const bool with_body = request.method != "HEAD";
  // A request without credentials guessed nothing (a browser asks for the
  // prompt that way): it is answered at once and not counted.
  if (!request.has_authorization) {
    refuse(*connection, with_body);
    return false;
  }
  const auto decision =
      throttle_->offer(request.peer, request.authorization, *password, guess_throttle::clock::now());
  switch (decision.what) {
  case guess_throttle::verdict::admitted:
    return true;
  case guess_throttle::verdict::refused:
    refuse(*connection, with_body);
    return false;
  case guess_throttle::verdict::busy:
    too_many(*connection, with_body, decision.wait);
    return false;
  case guess_throttle::verdict::wait:
    break;
  }
  // Compared in its turn, on a pool thread, and then answered like any other.
  auto turn = std::make_shared<waiting_turn>(throttle_, request.peer);
  connection->after(decision.wait, [this, turn, request, connection] {
    // Compared with the password of its turn, which may have changed or gone.
    const std::shared_ptr<const std::string> current = std::atomic_load(&share_password_);
    if (current->empty()) {
      serve(request, connection);
      return;
    }
    turn->settled = true;
    const bool with_body = request.method != "HEAD";
    const auto settled = turn->throttle->settle(request.peer, request.authorization, *current,
                                                guess_throttle::clock::now());
    if (settled.what == guess_throttle::verdict::admitted)
      serve(request, connection);
    else if (settled.what == guess_throttle::verdict::busy)
      too_many(*connection, with_body, settled.wait);
    else
      refuse(*connection, with_body);
  });
  return false;
}

void file_server::operator()(const httpd::request& request, httpd::connection_ptr connection) {
  if (!hosts_.accepts(request.host, request.has_host)) {
    misdirected(*connection, request.method != "HEAD");
    return;
  }
  if (admitted(request, connection))
    serve(request, std::move(connection));
}

void file_server::serve(const httpd::request& request, httpd::connection_ptr connection) {
  std::string tus_folder, tus_id;
  bool has_id = false;
  if (resumable_ && request.method != "GET" &&
      tus_service::asks_for_tus(request.destination, tus_folder, tus_id, has_id)) {
    resumable_->serve(request, std::move(connection));
    return;
  }
  if (request.method == "HEAD" || request.method == "GET") {
    const bool with_body = request.method == "GET";
    if (hidden_upload(request.destination)) {
      connection->set_status(404);
      connection->set_headers(kNotFoundHeaders);
      if (with_body)
        connection->write(kNotFound, sizeof(kNotFound) - 1, nullptr);
      return;
    }
    std::string path_target;
    unsigned side = 0;
    if (thumbnail_service::asks_for_picture(request.destination, path_target, side)) {
      if (thumbnails_)
        thumbnails_->answer(request, path_target, side, with_body, std::move(connection));
      else
        thumbnail_service::answer_off(*connection, with_body);
      return;
    }
    if (zip_download::asks_for_zip(request.destination, path_target)) {
      if (zips_.answer(path_target, with_body, connection))
        return;
      // A file or a missing path: answered as without the query.
      httpd::request plain = request;
      plain.destination = path_target;
      std::make_shared<connection_handler>(cache)->operator()(plain, std::move(connection), with_body);
      return;
    }
    std::make_shared<connection_handler>(cache)->operator()(request, std::move(connection), with_body);
    return;
  }
  if (uploads_ && request.method == "PUT") {
    uploads_->put(request, std::move(connection));
    return;
  }
  if (uploads_ && request.method == "MKCOL") {
    make_folder(cache, request, std::move(connection));
    return;
  }
  if (uploads_ && request.method == "OPTIONS") {
    uploads_->options(request, std::move(connection));
    return;
  }
  connection->set_status(405);
  connection->set_headers(kNotSupportedHeaders);
  connection->write(kNotSupported, sizeof(kNotSupported), nullptr);
}

} // namespace server2
} // namespace http
