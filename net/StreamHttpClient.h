// One HTTP/1.0 GET over the download service's event loop: connects, sends the
// request, checks the status line and collects the headers; the owner reads
// the body.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/unordered_map.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace stream_http {

// Error codes of the HTTP client, category "sm_http_errors".
enum sm_http_errors {
  url_not_valid = 1,
  resolve_failed = 2,
  connect_failed = 3,
  write_request_failed = 4,
  bad_http_response = 5,
  not_200_response = 6,
  read_response_failed = 7,
  wait_read_timeout = 8,
};

class my_error_category_impl : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int ev) const override;
};

const boost::system::error_category& get_my_error_category();
boost::system::error_code make_error_code(sm_http_errors e);

// Trusts the certificates in the PEM file `path` for https, in addition to the
// system's CA store. False (with the reason in `error`) when the file cannot
// be loaded.
bool add_trusted_ca_file(const std::string& path, std::string* error = nullptr);

} // namespace stream_http

namespace boost {
namespace system {
template <>
struct is_error_code_enum<stream_http::sm_http_errors> {
  static const bool value = true;
};
} // namespace system
} // namespace boost

class StreamHttpClient {
public:
  typedef boost::function<void(const std::string& data, const boost::system::error_code& ec)>
      callback_type;
  typedef boost::function<void(const boost::system::error_code& ec, std::size_t n)>
      read_handler_type;
  typedef boost::unordered_map<std::string, std::string> header_map;

  explicit StreamHttpClient(boost::asio::io_service& io_service);
  virtual ~StreamHttpClient();
  StreamHttpClient(const StreamHttpClient&) = delete;
  StreamHttpClient& operator=(const StreamHttpClient&) = delete;

  // Starts the request; `callback` runs exactly once, on the event loop's
  // thread, with the body bytes that came with the headers or an error. An
  // invalid URL calls it at once, before this returns.
  void async_open(const std::string& url, callback_type callback);

  // Reads the next body bytes into `buffer` (through TLS for https).
  void async_read_body(boost::asio::mutable_buffer buffer, read_handler_type handler);

  // Stops every later step of the request: the lookup is cancelled and the
  // socket closed; steps still to run fail with operation_aborted. Call it on
  // the event loop's thread (or when no thread runs the loop).
  void cancel();

  // True for the end of a TLS connection without the peer's close_notify.
  static bool is_unclean_tls_end(const boost::system::error_code& ec);

  static boost::system::error_code make_time_out_error();

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // 64-bit: downloads may be larger than 4 GiB.
  std::uint64_t content_length() const { return content_length_; }
  const header_map& headers() const { return headers_; }

  void handle_read_content(callback_type callback, const boost::system::error_code& ec);

  // The response head, read from the front of `head` as the request reads it
  // from the socket. The status line (the buffer holds its "\r\n"): 0 for a
  // 200 answer, else bad_http_response or not_200_response.
  static int read_status_line(boost::asio::streambuf& head);
  // The header lines up to the blank line (the buffer holds it) into
  // `headers` and the Content-Length (0 without one) into `length`; 0, or
  // bad_http_response. What follows the blank line stays in `head`.
  static int read_header_lines(boost::asio::streambuf& head, header_map& headers, std::uint64_t& length);
  // The same, for a length that must fit 32 bits: a larger one is a bad head.
  static int read_header_lines(boost::asio::streambuf& head, header_map& headers, unsigned int& length);

private:
  struct tls_state;
  typedef boost::asio::ip::tcp::resolver::results_type::iterator endpoint_iterator;

  void handle_resolve(callback_type callback, const boost::system::error_code& ec,
                      boost::asio::ip::tcp::resolver::results_type results);
  void handle_connect(callback_type callback, const boost::system::error_code& ec,
                      endpoint_iterator next, endpoint_iterator end);
  void handle_handshake(callback_type callback, const boost::system::error_code& ec);
  void handle_write_request(callback_type callback, const boost::system::error_code& ec);
  void handle_read_status_line(callback_type callback, const boost::system::error_code& ec);
  void handle_read_headers(callback_type callback, const boost::system::error_code& ec);

  void connect_to(callback_type callback, endpoint_iterator it, endpoint_iterator end);
  void write_request(callback_type callback);
  void read_header_block(callback_type callback);
  template <typename Handler>
  void read_until(const char* delimiter, Handler handler);
  void fail(callback_type& callback, const boost::system::error_code& ec);
  // Ends the request when it was cancelled (aborted) or the step failed
  // (`code`); true when it did.
  bool step_failed(callback_type& callback, const boost::system::error_code& ec,
                   stream_http::sm_http_errors code);

  boost::asio::io_service& io_service_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::shared_ptr<boost::asio::ip::tcp::resolver::query> query_;
  boost::asio::streambuf request_;
  boost::asio::streambuf response_;
  std::string host_;
  std::string port_ = "80";
  std::string path_;
  std::string query_text_;
  std::string fragment_;
  std::atomic<std::uint64_t> content_length_{0};
  header_map headers_;
  std::string body_;

  bool use_tls_ = false;
  bool stopped_ = false;
  std::unique_ptr<tls_state> tls_;
};
