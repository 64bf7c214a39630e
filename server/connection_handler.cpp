// Response streaming: 200 with the entry's headers, then the body chunk by chunk.
#include "server/connection_handler.h"

#include "common/Logger.h"

#include <algorithm>

namespace http {
namespace server2 {

namespace {

// "没有权限访问,或者是空文件!" and a terminating zero byte.
constexpr char kErrorPage[] =
    "\xE6\xB2\xA1\xE6\x9C\x89\xE6\x9D\x83\xE9\x99\x90\xE8\xAE\xBF\xE9\x97\xAE,"
    "\xE6\x88\x96\xE8\x80\x85\xE6\x98\xAF\xE7\xA9\xBA\xE6\x96\x87\xE4\xBB\xB6!";
static_assert(sizeof(kErrorPage) == 39, "error page is 38 bytes and a zero");

const httpd::response_header_narrow kErrorHeaders[] = {
    {"Connection", "close"},
    {"Content-Type", "text/html;charset=utf-8"},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 0;
}

} // namespace

connection_handler::connection_handler(file_cache& c) : cache(c) {}

bool connection_handler::decode_path(const std::string& target, std::string& path) {
  path.clear();
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '%' && i + 2 < target.size()) {
      path += static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
      i += 2;
    } else if (c == '+') {
      path += ' ';
    } else {
      // Also a "%" without two characters after it, copied as it stands.
      path += c;
    }
  }
  if (path.empty() || path[0] != '/')
    return false;
  // A NUL would cut the path short in the file system calls: another file,
  // served under the type of the longer name.
  if (path.find('\0') != std::string::npos)
    return false;
  // Segments after the leading "/": ".." would leave the folder; "." and
  // empty ones (but a final one, as in "/docs/") would make further cache
  // keys for the same file, so the cache would grow without bound.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::size_t length = end - start;
    if (length == 0 && end != path.size())
      return false;
    if (path.compare(start, length, "..") == 0 || path.compare(start, length, ".") == 0)
      return false;
    start = end + 1;
  }
  return true;
}

void connection_handler::operator()(const std::string& target, httpd::connection_ptr connection,
                                    bool serve_body) {
  std::string path;
  bool ok = decode_path(target, path);
  if (ok && !cache.has(path))
    ok = cache.add_path(path);

  if (!ok) {
    connection->set_status(200);
    connection->set_headers(kErrorHeaders);
    if (serve_body)
      connection->write(kErrorPage, sizeof(kErrorPage), nullptr);
    return;
  }

  std::shared_ptr<const file_cache::header_list> headers;
  file_cache::body body;
  cache.lookup(path, serve_body, headers, body);
  connection->set_status(200);
  if (headers)
    connection->set_headers(*headers);
  if (serve_body) {
    body.prefault_pages(0, release_window);
    // Handing over this thread's owner lets the connection end on the
    // network thread with its last write, not here.
    send_file(body, 0, std::move(connection));
  }
}

void connection_handler::send_file(const file_cache::body& body, long offset,
                                   httpd::connection_ptr connection) {
  const std::size_t begin = static_cast<std::size_t>(offset);
  const std::size_t end = std::min(begin + chunk_size, body.size);
  httpd::connection& target = *connection;
  target.write(body.data + begin, end - begin,
               [self = shared_from_this(), body, end, connection = std::move(connection)](
                   const boost::system::error_code& error) mutable {
                 self->handle_chunk(body, static_cast<long>(end), std::move(connection), error);
               });
}

void connection_handler::handle_chunk(const file_cache::body& body, long offset,
                                      httpd::connection_ptr connection,
                                      const boost::system::error_code& error) {
  if (error) {
    Logger::error("handle_chunk failed,info:", error.message());
    return;
  }
  // A large file would otherwise stay resident in the process after it was
  // sent; its pages go back to the page cache a window at a time.
  const auto end = static_cast<std::size_t>(offset);
  if (end > 0 && (end % release_window == 0 || end == body.size)) {
    body.release_pages((end - 1) / release_window * release_window, end);
    body.prefault_pages(end, end + release_window);
  }
  if (end < body.size)
    send_file(body, offset, std::move(connection));
}

} // namespace server2
} // namespace http
