// HTTP/1.0 GET client: request, status line and header block.
#include "net/StreamHttpClient.h"

#include "net/UrlParser.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <mutex>
#include <ostream>

namespace stream_http {

const char* my_error_category_impl::name() const noexcept { return "sm_http_errors"; }

// An error_code can carry a number that matches no enumerator, so the default branch gives such
// values a text too.
std::string my_error_category_impl::message(int ev) const {
  switch (ev) {
  case url_not_valid: return "URL is NOT valid!";
  case resolve_failed: return "Resolved uri failed!";
  case connect_failed: return "Connect to host failed!";
  case write_request_failed: return "Write request to host failed!";
  case bad_http_response: return "Bad http response!";
  case not_200_response: return "NOT 200 response code!";
  case read_response_failed: return "Read http response failed!";
  case wait_read_timeout: return "Wait read timeout!";
  default: return "Unknown stream http errors!";
  }
}

// Error codes compare equal only when their categories are the same object, so one static instance
// serves the whole program. Its construction on first use is thread-safe.
const boost::system::error_category& get_my_error_category() {
  static my_error_category_impl category;
  return category;
}

boost::system::error_code make_error_code(sm_http_errors e) {
  return boost::system::error_code(static_cast<int>(e), get_my_error_category());
}

namespace {

// Status line and header block together may not grow beyond this; a server
// that sends more is not answering a download.
constexpr std::size_t kMaxResponseHead = 1024 * 1024;

// Held while CA certificates are added to the shared context and while a new TLS stream is created
// from it, since add_trusted_ca_file may run on another thread than the event loop.
std::mutex g_tls_mutex;

// One context for every https request: building it loads the system's CA
// store, which is too slow to repeat per request.
boost::asio::ssl::context& tls_context() {
  // The lambda runs once, on the first call. Later calls return the same object, so a CA added
  // through add_trusted_ca_file applies to the whole process.
  static boost::asio::ssl::context context = [] {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                    boost::asio::ssl::context::no_compression);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    // The tls_client method negotiates a version with the server. This sets the floor, so a server
    // that offers nothing newer than TLS 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
  }();
  return context;
}

// Strict decimal below 2^64, with optional surrounding blanks.
bool parse_length(const std::string& text, std::uint64_t& value) {
  // Text that is empty or all blanks gives npos here and is refused, so `end` is a valid index
  // whenever the loop runs. A blank between digits fails the digit test.
  std::size_t begin = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t");
  if (begin == std::string::npos)
    return false;
  constexpr std::uint64_t largest = ~std::uint64_t(0);
  std::uint64_t n = 0;
  for (std::size_t i = begin; i <= end; ++i) {
    char c = text[i];
    if (c < '0' || c > '9')
      return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit 5 fits exactly (2^64 - 1), while for 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (n > (largest - digit) / 10)
      return false;
    n = n * 10 + digit;
  }
  // Written only on success; a refused text leaves the caller's value as it was.
  value = n;
  return true;
}

bool iequals_ascii(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  // The loop stops at the end of the shorter string, so both must have ended: "Content" against
  // "Content-Length" matches seven characters and is still unequal.
  return i == a.size() && b[i] == '\0';
}

// Absent URL parts are null pointers, and building a std::string from null is undefined behaviour,
// so they become empty strings.
std::string take_part(const char* part) { return part ? std::string(part) : std::string(); }

// The host as the resolver and the certificate check want it: a bracketed
// address without its brackets.
std::string unbracketed(const std::string& host) {
  // "[::1]" becomes "::1". The Host header still uses host_ with its brackets; only name lookup
  // and the TLS checks go through here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Blanks and control characters would end the request line or start a header
// of their own.
bool has_unsafe_bytes(const std::string& url) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare as large
  // values and pass. As a signed char they would be negative and count as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

} // namespace

// `error` may be null and is written only on failure.
bool add_trusted_ca_file(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(g_tls_mutex);
  boost::system::error_code ec;
  tls_context().load_verify_file(path, ec);
  if (ec && error)
    *error = ec.message();
  return !ec;
}

} // namespace stream_http

using boost::asio::ip::tcp;
using stream_http::make_error_code;

// The stream borrows the client's socket rather than owning it, so connecting and closing still go
// through socket_, and this object must be destroyed before the socket.
struct StreamHttpClient::tls_state {
  tls_state(tcp::socket& socket, boost::asio::ssl::context& context) : stream(socket, context) {}
  boost::asio::ssl::stream<tcp::socket&> stream;
};

// The cap on response_ bounds the head: when read_until fills the buffer without finding its
// delimiter, the read ends with an error, reported as read_response_failed.
StreamHttpClient::StreamHttpClient(boost::asio::io_service& io_service)
    : io_service_(io_service), resolver_(io_service), socket_(io_service),
      response_(stream_http::kMaxResponseHead) {}

// The TLS stream refers to socket_, so it goes first.
StreamHttpClient::~StreamHttpClient() {
  tls_.reset();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// No step in this class keeps a timer. Whoever bounds the download from outside can report the
// expiry with this error.
boost::system::error_code StreamHttpClient::make_time_out_error() {
  return make_error_code(stream_http::wait_read_timeout);
}

// True when the peer closed the connection without the TLS closing message. The data may then be
// cut short, so the caller has to judge completeness by other means, such as the announced length.
bool StreamHttpClient::is_unclean_tls_end(const boost::system::error_code& ec) {
  return ec == boost::asio::ssl::error::stream_truncated;
}

// body_ stays empty until the headers have been read, so a failed open hands over no text. The
// callback runs directly, inside the step that failed.
void StreamHttpClient::fail(callback_type& callback, const boost::system::error_code& ec) {
  callback(body_, ec);
}

// Common check at the start of a completion handler. stopped_ goes first because cancel closes the
// socket, and the resulting error would otherwise be reported as a network failure; it also stops
// a handler that had already succeeded when cancel came. On false the callback is untouched and
// the caller may move it on.
bool StreamHttpClient::step_failed(callback_type& callback, const boost::system::error_code& ec,
                                   stream_http::sm_http_errors code) {
  if (stopped_)
    fail(callback, boost::asio::error::operation_aborted);
  else if (ec)
    fail(callback, make_error_code(code));
  else
    return false;
  return true;
}

// Does not call the callback itself: closing makes the pending operation finish with an error, and
// its handler then sees stopped_ and reports operation_aborted. Sockets may not be shared between
// threads without synchronisation, so call this where the handlers run.
void StreamHttpClient::cancel() {
  stopped_ = true;
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// Starts the chain resolve, connect, TLS handshake for https, write, status line, headers. The
// callback runs once, at the first failure or after the headers, and for a refused URL before this
// function returns. Handlers hold a bare `this`, so the client must outlive the pending operation.
// Use a client for one URL only: path_ and query_text_ keep their old values when a new URL lacks
// those parts.
void StreamHttpClient::async_open(const std::string& url, callback_type callback) {
  http_parsed_url* parsed = parse_url(url.c_str());
  // Only the web's own schemes: anything else is not a URL this client fetches.
  std::string scheme = parsed ? stream_http::take_part(parsed->scheme) : std::string();
  if (!parsed || (scheme != "http" && scheme != "https") || stream_http::has_unsafe_bytes(url)) {
    http_parsed_url_free(parsed);
    fail(callback, make_error_code(stream_http::url_not_valid));
    return;
  }
  use_tls_ = scheme == "https";
  host_ = stream_http::take_part(parsed->host);
  port_ = use_tls_ ? "443" : "80";
  if (parsed->port)
    port_ = parsed->port;
  if (parsed->path)
    path_ = parsed->path;
  if (parsed->query)
    query_text_ = parsed->query;
  if (parsed->fragment)
    fragment_ = parsed->fragment;
  // Every part has been copied into a member by now; the pointers in `parsed` are dead after this.
  http_parsed_url_free(parsed);

  // The request line needs an absolute path: a URL with no path asks for "/".
  if (path_.empty() || path_[0] != '/')
    path_.insert(0, "/");

  // request_ is a member because the asynchronous write reads from it long after this function has
  // returned.
  std::ostream request(&request_);
  request << "GET " << path_;
  if (!query_text_.empty())
    request << "?" << query_text_;
  if (!fragment_.empty())
    request << "#" << fragment_;
  // Asking in HTTP/1.0 keeps the server from using chunked encoding, so the bytes after the
  // headers are the body as it is, and the closing connection marks its end.
  request << " HTTP/1.0\r\n"
          << "Host: " << host_ << "\r\n"
          << "Accept: */*\r\n"
          << "Connection: close\r\n\r\n";

  // Empty flags replace the default address_configured, which leaves out addresses of a family for
  // which the system has only a loopback address.
  query_.reset(new tcp::resolver::query(stream_http::unbracketed(host_), port_,
                                        tcp::resolver::query::flags()));
  resolver_.async_resolve(*query_, [this, callback](const boost::system::error_code& ec,
                                                    tcp::resolver::results_type results) mutable {
    handle_resolve(std::move(callback), ec, results);
  });
}

// An empty result list counts as a failure, because connect_to dereferences its first iterator
// without a check.
void StreamHttpClient::handle_resolve(callback_type callback, const boost::system::error_code& ec,
                                      tcp::resolver::results_type results) {
  if (stopped_)
    return fail(callback, boost::asio::error::operation_aborted);
  if (ec || results.empty())
    return fail(callback, make_error_code(stream_http::resolve_failed));
  connect_to(std::move(callback), results.begin(), results.end());
}

void StreamHttpClient::connect_to(callback_type callback, endpoint_iterator it,
                                  endpoint_iterator end) {
  tcp::endpoint endpoint = it->endpoint();
  // Advanced before the lambda captures it, so handle_connect receives the next candidate, not the
  // one being tried.
  ++it;
  socket_.async_connect(endpoint, [this, callback, it, end](
                                      const boost::system::error_code& ec) mutable {
    handle_connect(std::move(callback), ec, it, end);
  });
}

void StreamHttpClient::handle_connect(callback_type callback, const boost::system::error_code& ec,
                                      endpoint_iterator next, endpoint_iterator end) {
  if (stopped_)
    return fail(callback, boost::asio::error::operation_aborted);
  // Addresses are tried in turn. With two of them, a refusal by the first leads to the second;
  // when that fails too, next equals end and connect_failed is reported.
  if (ec) {
    if (next == end)
      return fail(callback, make_error_code(stream_http::connect_failed));
    boost::system::error_code ignored;
    // async_connect opens a closed socket for the protocol of its endpoint. Without the close, a
    // socket opened for IPv6 would be reused for an IPv4 address.
    socket_.close(ignored);
    return connect_to(std::move(callback), next, end);
  }
  if (!use_tls_)
    return write_request(std::move(callback));

  {
    std::lock_guard<std::mutex> lock(stream_http::g_tls_mutex);
    tls_.reset(new tls_state(socket_, stream_http::tls_context()));
  }
  const std::string name = stream_http::unbracketed(host_);
  boost::system::error_code address_ec;
  // Used only as a test: address_ec is set when `name` is not a literal address, which means it is
  // a host name.
  boost::asio::ip::make_address(name, address_ec);
  // Server name indication is for names only, never for literal addresses.
  if (address_ec && !SSL_set_tlsext_host_name(tls_->stream.native_handle(), name.c_str()))
    return fail(callback, make_error_code(stream_http::connect_failed));
  tls_->stream.set_verify_mode(boost::asio::ssl::verify_peer);
  // Trust in the issuer alone would accept a valid certificate of some other site; this also
  // demands that it was issued for `name`.
  tls_->stream.set_verify_callback(boost::asio::ssl::host_name_verification(name));
  tls_->stream.async_handshake(boost::asio::ssl::stream_base::client,
                               [this, callback](const boost::system::error_code& ec) mutable {
                                 handle_handshake(std::move(callback), ec);
                               });
}

// A rejected certificate ends here as well and is reported as connect_failed, like an unreachable
// host.
void StreamHttpClient::handle_handshake(callback_type callback,
                                        const boost::system::error_code& ec) {
  if (step_failed(callback, ec, stream_http::connect_failed))
    return;
  write_request(std::move(callback));
}

void StreamHttpClient::write_request(callback_type callback) {
  auto done = [this, callback](const boost::system::error_code& ec, std::size_t) mutable {
    handle_write_request(std::move(callback), ec);
  };
  // tls_ is set only on the https path, so it tells which layer to use. async_write sends the
  // whole request, however many partial writes that takes.
  if (tls_)
    boost::asio::async_write(tls_->stream, request_, std::move(done));
  else
    boost::asio::async_write(socket_, request_, std::move(done));
}

// The read may bring in more than the delimiter, and the surplus stays in response_. Later steps
// must therefore use what is buffered before they turn to the socket.
template <typename Handler>
void StreamHttpClient::read_until(const char* delimiter, Handler handler) {
  if (tls_)
    boost::asio::async_read_until(tls_->stream, response_, delimiter, std::move(handler));
  else
    boost::asio::async_read_until(socket_, response_, delimiter, std::move(handler));
}

void StreamHttpClient::handle_write_request(callback_type callback,
                                            const boost::system::error_code& ec) {
  if (step_failed(callback, ec, stream_http::write_request_failed))
    return;
  read_until("\r\n", [this, callback](const boost::system::error_code& ec, std::size_t) mutable {
    handle_read_status_line(std::move(callback), ec);
  });
}

void StreamHttpClient::handle_read_status_line(callback_type callback,
                                               const boost::system::error_code& ec) {
  if (step_failed(callback, ec, stream_http::read_response_failed))
    return;

  // Only status 200 goes on. Redirects are not followed: a 301 ends the open with
  // not_200_response.
  if (const int code = read_status_line(response_))
    return fail(callback, make_error_code(static_cast<stream_http::sm_http_errors>(code)));
  read_header_block(std::move(callback));
}

// Takes one line out of `head` and leaves the rest for the header step. Returns 0 for a 200,
// otherwise an sm_http_errors value. In "HTTP/1.0 200 OK" the blank is at 8, the status at 9 to
// 11, and index 12 must not continue the number.
int StreamHttpClient::read_status_line(boost::asio::streambuf& head) {
  std::istream response(&head);
  std::string line;
  std::getline(response, line);
  // Version, blanks, three digits, then the end or a blank: the status is
  // read from this line only, digit by digit ("+200", "0200" or a number
  // that wraps to 200 are not a 200).
  const std::size_t blank = line.find_first_of(" \t");
  // A line without a blank gives npos as the start, and the search then returns npos too, which
  // the next test refuses.
  const std::size_t status = line.find_first_not_of(" \t", blank);
  if (line.compare(0, 5, "HTTP/") != 0 || status == std::string::npos || line.size() < status + 3)
    return stream_http::bad_http_response;
  for (std::size_t i = status; i < status + 3; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return stream_http::bad_http_response;
  }
  // A fourth digit, as in "2000", is refused here. The carriage return is allowed because getline
  // removes only the "\n".
  if (line.size() > status + 3 && line[status + 3] != ' ' && line[status + 3] != '\t' &&
      line[status + 3] != '\r')
    return stream_http::bad_http_response;
  return line.compare(status, 3, "200") == 0 ? 0 : stream_http::not_200_response;
}

void StreamHttpClient::read_header_block(callback_type callback) {
  // With no header at all the blank line follows the status line directly;
  // waiting for "\r\n\r\n" would then eat into the body. Look at the first
  // two bytes after the status line before deciding.
  if (response_.size() < 2) {
    auto more = [this, callback](const boost::system::error_code& ec, std::size_t) mutable {
      if (step_failed(callback, ec, stream_http::read_response_failed))
        return;
      read_header_block(std::move(callback));
    };
    // Asks only for what is missing: with one byte buffered it waits for one more. The read may
    // still deliver further bytes, and the function then starts over with at least two.
    auto at_least = boost::asio::transfer_at_least(2 - response_.size());
    if (tls_)
      boost::asio::async_read(tls_->stream, response_, at_least, std::move(more));
    else
      boost::asio::async_read(socket_, response_, at_least, std::move(more));
    return;
  }
  const char* head = static_cast<const char*>(response_.data().data());
  // The two bytes stay in response_: read_header_lines reads them as the blank line and ends with
  // no headers.
  if (head[0] == '\r' && head[1] == '\n')
    return handle_read_headers(std::move(callback), boost::system::error_code());
  read_until("\r\n\r\n",
             [this, callback](const boost::system::error_code& ec, std::size_t) mutable {
               handle_read_headers(std::move(callback), ec);
             });
}

void StreamHttpClient::handle_read_headers(callback_type callback,
                                           const boost::system::error_code& ec) {
  if (step_failed(callback, ec, stream_http::read_response_failed))
    return;

  std::uint64_t length = 0;
  if (const int code = read_header_lines(response_, headers_, length))
    return fail(callback, make_error_code(static_cast<stream_http::sm_http_errors>(code)));
  // Stays 0 when the server announced no length, so 0 does not prove an empty body.
  content_length_ = length;

  // Body bytes that arrived together with the headers go to the callback in body_. async_read_body
  // reads from the connection and not from response_, so they would be lost otherwise.
  if (response_.size() > 0) {
    const char* data = static_cast<const char*>(response_.data().data());
    body_.assign(data, response_.size());
    response_.consume(response_.size());
  }
  callback(body_, ec);
}

// Reads up to and including the blank line and leaves the body bytes in `head`. Returns 0 or an
// sm_http_errors value; `length` is meaningful only with 0.
int StreamHttpClient::read_header_lines(boost::asio::streambuf& head, header_map& headers,
                                        std::uint64_t& length) {
  std::istream response(&head);
  std::string line;
  // getline drops the "\n", so the blank line that ends the block appears as a lone "\r".
  while (std::getline(response, line) && line != "\r") {
    // A line ended by a bare "\n" has no carriage return to drop; taking its
    // last character would cut the value (or the ": " itself). Skipped, it
    // could end the block before the "\r\n\r\n" the read waited for and
    // pass the rest of the head off as body.
    if (line.empty() || line.back() != '\r')
      return stream_http::bad_http_response;
    line.pop_back();
    // Splits at the first ": ", so a value may itself contain one. A line without it is skipped
    // and does not fail the response.
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      std::cout << "Bad header line: " << line << "\n";
      continue;
    }
    headers.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  bool found = false;
  length = 0;
  for (const auto& header : headers) {
    if (!stream_http::iequals_ascii(header.first, "Content-Length"))
      continue;
    std::uint64_t value = 0;
    if (!stream_http::parse_length(header.second, value))
      return stream_http::bad_http_response;
    // Differently spelt duplicates that disagree leave the length unknowable.
    if (found && value != length)
      return stream_http::bad_http_response;
    found = true;
    length = value;
  }
  return 0;
}

// For callers with a 32-bit length: 4294967295 is accepted, while 4294967296 is refused instead of
// wrapping to 0. On failure `length` is unchanged, though `headers` may already be filled.
int StreamHttpClient::read_header_lines(boost::asio::streambuf& head, header_map& headers,
                                        unsigned int& length) {
  std::uint64_t wide = 0;
  if (const int code = read_header_lines(head, headers, wide))
    return code;
  if (wide > 0xFFFFFFFFu)
    return stream_http::bad_http_response;
  length = static_cast<unsigned int>(wide);
  return 0;
}

// For use after async_open has succeeded; the first body bytes may already have come with its
// callback. One call delivers whatever is available, often less than the buffer holds, so the
// caller repeats it until an error such as end of file. The buffer's memory must last until the
// handler runs.
void StreamHttpClient::async_read_body(boost::asio::mutable_buffer buffer,
                                       read_handler_type handler) {
  if (stopped_) {
    // Posted rather than called, so the handler does not run inside this function and a caller
    // sees the same order as with a real read.
    boost::asio::post(io_service_, [handler]() {
      handler(boost::asio::error::operation_aborted, 0);
    });
    return;
  }
  if (tls_)
    tls_->stream.async_read_some(buffer, std::move(handler));
  else
    socket_.async_receive(buffer, std::move(handler));
}

void StreamHttpClient::handle_read_content(callback_type callback,
                                           const boost::system::error_code& ec) {
  callback(body_, ec);
}
