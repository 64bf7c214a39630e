// The download service: one event loop on a thread of its own that runs any
// number of HTTP downloads side by side.
#pragma once

#include "net/StreamHttpClient.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace http2 {

// (content length, bytes read, result code). Called with -1 after each body
// read (false cancels), and once at completion with the final code, never
// while the download holds a lock of its own.
typedef boost::function<bool(std::uint64_t, std::uint64_t, int)> progress_function;

// Bounds of one download. It fails as soon as the announced length or the
// bytes received pass `max_bytes` (0: unbounded), and when it is not complete
// `seconds` after it began (0: only a waiter's bound). With `into` set, the
// body is kept there instead of in a file.
struct download_limits {
  std::uint64_t max_bytes = 0;
  int seconds = 0;
  boost::shared_ptr<std::string> into;
};

// One download as seen by callers on any thread.
class HttpResult {
public:
  // Blocks until complete and returns the result code; the download times
  // out `seconds` from now, or default_wait_seconds from now when `seconds`
  // is 0 or less. On the download thread it cannot block: it returns the
  // current code (-1 while running).
  virtual int wait(int seconds) = 0;
  static constexpr int default_wait_seconds = 30;
  virtual bool success() = 0;
  virtual bool complete() = 0;
  // The client has called back: headers received, or failed before.
  virtual bool header_complete() = 0;
  // Empty while running and after success.
  virtual std::string& get_error_msg() = 0;
  virtual std::uint64_t content_length() = 0;
  virtual std::uint64_t readed_length() = 0;
};

class HttpResultImpl : public HttpResult, public boost::enable_shared_from_this<HttpResultImpl> {
public:
  // `io_service` is kept alive for as long as the result lives.
  HttpResultImpl(const boost::shared_ptr<boost::asio::io_service>& io_service,
                 const std::string& url, const std::string& file,
                 progress_function progress, const download_limits& limits = download_limits());

  int wait(int seconds) override;
  bool success() override;
  bool complete() override;
  bool header_complete() override;
  std::string& get_error_msg() override;
  std::uint64_t content_length() override;
  std::uint64_t readed_length() override;
  virtual ~HttpResultImpl();

  void start();
  // How long one second of wait()'s bound lasts; before start().
  void set_second(std::chrono::milliseconds length) { second_ = length; }
  // Stops the request and completes it with operation_aborted. Only when no
  // thread runs the event loop.
  void abort();

private:
  void handle_open(const std::string& data, const boost::system::error_code& ec);
  void read_next();
  void handle_read(const boost::system::error_code& ec, std::size_t n);
  // One progress step; false when the download is to stop.
  bool keep_going();
  // Fails the download once it is known to pass its size bound; true then.
  bool over_limit();
  // Arms the timer for `deadline` unless an earlier one is armed; on the loop.
  void arm_deadline(const boost::posix_time::ptime& deadline);
  void wait_time_out(const boost::system::error_code& ec);
  // Completes the result; the first completion wins. `message` replaces the
  // error's own text.
  void error_of_execute(const boost::system::error_code& ec, const char* message = nullptr);

  boost::shared_ptr<boost::asio::io_service> io_service_;
  StreamHttpClient client_;
  std::string url_;
  std::string file_;
  progress_function progress_;
  download_limits limits_;
  boost::asio::deadline_timer timer_;
  // The deadline the timer is armed for; not_a_date_time while unarmed.
  boost::posix_time::ptime deadline_;
  std::ofstream output_;
  char buffer_[1024];
  std::atomic<std::uint64_t> readed_length_{0};
  boost::condition_variable wake_up_;
  boost::mutex lock_;
  std::atomic<int> result_code_{-1};
  // The progress function has seen the end; under lock_.
  bool finished_ = false;
  boost::system::error_code error_code_;
  std::string error_msg_;
  std::atomic<bool> header_complete_{false};
  std::chrono::milliseconds second_{1000};
};

// Keeps the event loop busy between downloads; answers each local client with
// the time.
class DummyTcpServer {
public:
  explicit DummyTcpServer(boost::asio::io_service& io_service);
  unsigned short port() const;

private:
  void start_accept();
  void handle_accept(const boost::shared_ptr<class tcp_connection>& connection,
                     const boost::system::error_code& ec);

  boost::asio::ip::tcp::acceptor acceptor_;
};

class tcp_connection : public boost::enable_shared_from_this<tcp_connection> {
public:
  explicit tcp_connection(boost::asio::io_service& io_service) : socket_(io_service) {}
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  void start();

private:
  void handle_write(const boost::system::error_code& ec, std::size_t n);

  boost::asio::ip::tcp::socket socket_;
  std::string message_;
};

// Progress function of async_request_url: hands the body text to `callback`.
class async_request_url_callback {
public:
  async_request_url_callback(const std::string& path,
                             boost::function<void(int, const std::string&)> callback)
      : path_(path), callback_(callback) {}
  bool operator()(std::uint64_t content_length, std::uint64_t readed_length, int code);

private:
  std::string path_;
  std::string content_;
  boost::function<void(int, const std::string&)> callback_;
};

// Progress function of async_request_url_in_json: hands the parsed body.
class async_request_url_in_json_callback {
public:
  async_request_url_in_json_callback(const boost::shared_ptr<std::string>& body,
                                     boost::function<void(const Json::Value&)> callback)
      : body_(body), callback_(callback) {}
  bool operator()(std::uint64_t content_length, std::uint64_t readed_length, int code);

private:
  boost::shared_ptr<std::string> body_;
  boost::function<void(const Json::Value&)> callback_;
  Json::Value value_;
};

class NetWorkHelper {
public:
  NetWorkHelper();
  virtual ~NetWorkHelper();
  NetWorkHelper(const NetWorkHelper&) = delete;
  NetWorkHelper& operator=(const NetWorkHelper&) = delete;

  // Starts the keep-alive listener and the download thread. Throws the I/O
  // library's error when the listener cannot be set up.
  void initialize();
  // Stops the loop and joins the download thread; every download still in
  // flight completes with operation_aborted. Never on the download thread.
  void destory();

  // Downloads `url` into `file` (UTF-8; empty: the body is not kept).
  boost::shared_ptr<HttpResult> async_download_file(const std::string& url,
                                                    const std::string& file,
                                                    progress_function progress,
                                                    const download_limits& limits = download_limits());
  // Blocks until `url` answered, at most HttpResult::default_wait_seconds;
  // false at once on the download thread.
  bool testOnline(const std::string& url);
  void async_request_url(const std::string& url,
                         boost::function<void(int, const std::string&)> callback);
  // The body is kept in memory, at most `limits.max_bytes` of it.
  void async_request_url_in_json(const std::string& url,
                                 boost::function<void(const Json::Value&)> callback,
                                 download_limits limits = download_limits());

  // Port of the keep-alive listener; 0 before initialize.
  unsigned short listener_port() const;

  // How long one second of the downloads' bounds lasts from now on: tests
  // shorten it to see a bound of minutes at work.
  void set_second(std::chrono::milliseconds length) { second_ms_ = length.count(); }

private:
  boost::shared_ptr<boost::asio::io_service> io_service_;

public:
  // Outcome of the last testOnline.
  std::atomic<bool> online{false};

private:
  void thread_run_();

  boost::shared_ptr<boost::thread> thread_;
  boost::shared_ptr<DummyTcpServer> listener_;
  std::atomic<long long> second_ms_{1000};

  // Downloads not yet complete, so that destory can end them.
  std::mutex results_lock_;
  std::vector<boost::weak_ptr<HttpResultImpl>> results_;
  bool stopped_ = false;
};

} // namespace http2
