// Response streaming: 200 with the entry's headers, then the body in chunks or from its file.
#include "server/files/connection_handler.h"

#include "common/Logger.h"
#include "server/files/conditional.h"
#include "server/files/header_value.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <limits>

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

// Decimal digits only, at least one; values past 64 bits stay at the largest
// one, which lies past the end of any file.
bool parse_position(const std::string& text, std::size_t begin, std::size_t end, std::uint64_t& out) {
  if (begin >= end)
    return false;
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  out = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    out = out > (largest - digit) / 10 ? largest : out * 10 + digit;
  }
  return true;
}

const std::string* find_header(const file_cache::header_list& headers, const char* name) {
  for (const auto& header : headers) {
    if (header.name == name)
      return &header.value;
  }
  return nullptr;
}

// Whether the file was last changed at least a second before now: only then
// does its date name one version of it.
bool older_than_a_second(const std::string& file) {
  struct stat st {};
  timespec now {};
  if (::stat(file.c_str(), &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return false;
  const long long changed_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const long long now_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return now_ns - changed_ns >= 1000000000LL;
}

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

connection_handler::range_answer connection_handler::parse_range(const std::string& value,
                                                                 std::uint64_t size, byte_range& out) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  trim_blanks(value, begin, end);
  // The unit is a token, compared without case.
  static const char unit[] = "bytes=";
  if (!starts_longer_nocase(value, begin, end, unit))
    return range_answer::whole;
  begin += sizeof(unit) - 1;
  // Several ranges are answered whole: one small request must not make the
  // server send many overlapping parts of a large file.
  const std::size_t dash = value.find('-', begin);
  if (dash == std::string::npos || dash >= end || value.find(',', begin) < end)
    return range_answer::whole;

  std::uint64_t last = 0;
  const bool has_last = parse_position(value, dash + 1, end, last);
  if (!has_last && dash + 1 != end)
    return range_answer::whole;
  if (dash == begin) {
    // "-n": the last n bytes, all of them when the body is shorter.
    if (!has_last)
      return range_answer::whole;
    if (last == 0)
      return range_answer::unsatisfiable;
    out.first = last >= size ? 0 : size - last;
    out.last = size - 1;
    return range_answer::part;
  }
  std::uint64_t first = 0;
  if (!parse_position(value, begin, dash, first))
    return range_answer::whole;
  if (has_last && last < first)
    return range_answer::whole;
  if (first >= size)
    return range_answer::unsatisfiable;
  out.first = first;
  out.last = has_last ? std::min(last, size - 1) : size - 1;
  return range_answer::part;
}

void connection_handler::operator()(const std::string& target, httpd::connection_ptr connection,
                                    bool serve_body) {
  httpd::request request;
  request.destination = target;
  (*this)(request, std::move(connection), serve_body);
}

void connection_handler::operator()(const httpd::request& request, httpd::connection_ptr connection,
                                    bool serve_body) {
  std::string path;
  std::shared_ptr<const file_cache::header_list> headers;
  file_cache::body body;
  // Validators are compared with the file as it is now, not as it was up to
  // a second ago: an old tag must not take new bytes for its own.
  const bool compares = request.has_if_range || request.has_if_none_match || request.has_if_modified_since;
  const bool ok = decode_path(request.destination, path) &&
                  cache.fetch(path, serve_body || request.has_range, headers, body, compares);
  if (!ok) {
    connection->set_status(200);
    connection->set_headers(kErrorHeaders);
    if (serve_body)
      connection->write(kErrorPage, sizeof(kErrorPage), nullptr);
    return;
  }

  if (headers && conditional::not_modified(request, *headers)) {
    connection->set_status(304);
    connection->set_headers(conditional::not_modified_headers(*headers));
    return;
  }

  // Only files of the shared folder carry a date and take ranges; listing
  // pages and embedded resources are always answered whole.
  const std::string* modified = headers ? find_header(*headers, "Last-Modified") : nullptr;
  if (request.has_range && modified && body.size > 0 &&
      (!request.has_if_range ||
       conditional::if_range_matches(request.if_range, *headers,
                                     conditional::if_range_is_date(request.if_range) &&
                                         older_than_a_second(cache.root() + path)))) {
    byte_range range;
    switch (parse_range(request.range, body.size, range)) {
    case range_answer::part:
      send_part(*headers, body, range, std::move(connection), serve_body);
      return;
    case range_answer::unsatisfiable: {
      const httpd::response_header_narrow refused[] = {
          {"Connection", "close"},
          {"Content-Length", "0"},
          {"Content-Range", "bytes */" + std::to_string(body.size)},
      };
      connection->set_status(416);
      connection->set_headers(refused);
      return;
    }
    case range_answer::whole:
      break;
    }
  }
  connection->set_status(200);
  if (headers)
    connection->set_headers(*headers);
  if (serve_body) {
    // Handing over this thread's owner lets the connection end on the
    // network thread with its last write, not here.
    start_file(body, std::move(connection));
  }
}

void connection_handler::send_part(const file_cache::header_list& entry_headers,
                                   const file_cache::body& body, const byte_range& range,
                                   httpd::connection_ptr connection, bool serve_body) {
  const std::uint64_t length = range.last - range.first + 1;
  file_cache::header_list headers;
  headers.reserve(entry_headers.size() + 1);
  for (const auto& header : entry_headers) {
    if (header.name != "Content-Length") {
      headers.push_back(header);
      continue;
    }
    headers.push_back({header.name, std::to_string(length)});
    headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(body.size)});
  }
  connection->set_status(206);
  connection->set_headers(headers);
  if (!serve_body)
    return;
  // The part is a view into the same storage, under the same owner.
  file_cache::body part = body;
  if (body.fd >= 0)
    part.offset = body.offset + range.first;
  else
    part.data = body.data + range.first;
  part.size = static_cast<std::size_t>(length);
  start_file(part, std::move(connection));
}

void connection_handler::start_file(const file_cache::body& body, httpd::connection_ptr connection) {
  if (body.fd >= 0) {
    send_file(body, 0, std::move(connection));
    return;
  }
  std::size_t offset = 0;
  for (std::size_t i = 1; i < chunks_in_flight && offset + chunk_size < body.size; ++i) {
    send_file(body, static_cast<long>(offset), connection);
    offset += chunk_size;
  }
  send_file(body, static_cast<long>(offset), std::move(connection));
}

void connection_handler::send_file(const file_cache::body& body, long offset,
                                   httpd::connection_ptr connection) {
  const std::size_t begin = static_cast<std::size_t>(offset);
  const bool from_file = body.fd >= 0;
  const std::size_t end = from_file ? body.size : std::min(begin + chunk_size, body.size);
  httpd::connection& target = *connection;
  auto done = [self = shared_from_this(), body, end, connection = std::move(connection)](
                  const boost::system::error_code& error) mutable {
    self->handle_chunk(body, static_cast<long>(end), std::move(connection), error);
  };
  if (from_file)
    target.send_file(body.fd, body.offset + begin, end - begin, body.owner, std::move(done));
  else
    target.write(body.data + begin, end - begin, std::move(done));
}

void connection_handler::handle_chunk(const file_cache::body& body, long offset,
                                      httpd::connection_ptr connection,
                                      const boost::system::error_code& error) {
  if (error) {
    // Every chunk still queued fails the same way; one line tells it.
    if (!failed)
      Logger::error("handle_chunk failed,info:", error.message());
    failed = true;
    return;
  }
  const auto end = static_cast<std::size_t>(offset);
  // The chunks up to this far are queued already.
  const std::size_t next = end + (chunks_in_flight - 1) * chunk_size;
  if (next < body.size)
    send_file(body, static_cast<long>(next), std::move(connection));
}

} // namespace server2
} // namespace http
