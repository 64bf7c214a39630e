// The download service: results, the keep-alive listener and the request variants.
#include "net/NetWorkHelper.h"

#include "common/Logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <json/reader.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <exception>

namespace http2 {

namespace {

// The URL as it may appear in the log: without a user name and password.
std::string loggable_url(const std::string& url) {
  std::size_t authority = url.find("://");
  if (authority == std::string::npos)
    return url;
  authority += 3;
  std::size_t end = url.find('/', authority);
  std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < authority)
    return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

// Set on the download thread: waiting there for a download would wait for
// work that only this thread can do.
thread_local bool t_on_download_thread = false;
// The result whose progress function this thread is running at completion.
thread_local const HttpResultImpl* t_completing = nullptr;

// The service's event loop, whose pending operations can be destroyed at the
// end: a lookup still running at stop would otherwise keep its request (and
// the request the loop) alive for good.
class download_loop : public boost::asio::io_context {
public:
  using boost::asio::io_context::shutdown;
};

// Removes a request variant's temporary file.
void remove_temporary(const std::string& path) {
  boost::system::error_code ec;
  if (boost::filesystem::exists(path, ec))
    boost::filesystem::remove(path, ec);
}

} // namespace

// ---- HttpResultImpl ----

HttpResultImpl::HttpResultImpl(const boost::shared_ptr<boost::asio::io_service>& io_service,
                               const std::string& url, const std::string& file,
                               progress_function progress, const download_limits& limits)
    : io_service_(io_service), client_(*io_service), url_(url), file_(file),
      progress_(progress), limits_(limits), timer_(*io_service) {}

HttpResultImpl::~HttpResultImpl() {
  if (output_.is_open())
    output_.close();
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void HttpResultImpl::start() {
  if (limits_.seconds > 0) {
    const boost::posix_time::ptime deadline =
        boost::asio::deadline_timer::traits_type::now() +
        boost::posix_time::milliseconds(static_cast<long>(limits_.seconds * second_.count()));
    boost::shared_ptr<HttpResultImpl> self = shared_from_this();
    boost::asio::post(*io_service_, [self, deadline]() { self->arm_deadline(deadline); });
  }
  client_.async_open(url_, boost::bind(&HttpResultImpl::handle_open, shared_from_this(),
                                       boost::placeholders::_1, boost::placeholders::_2));
}

void HttpResultImpl::abort() {
  client_.cancel();
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  error_of_execute(boost::asio::error::operation_aborted);
}

void HttpResultImpl::handle_open(const std::string& data, const boost::system::error_code& ec) {
  header_complete_ = true;
  if (ec)
    return error_of_execute(ec);
  if (complete())
    return;
  if (!data.empty())
    readed_length_ = data.size();
  if (over_limit())
    return;
  if (limits_.into) {
    limits_.into->assign(data);
  } else if (!file_.empty()) {
    output_.open(boost::filesystem::path(file_).string(),
                 std::ios::out | std::ios::binary | std::ios::trunc);
    output_.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  read_next();
}

void HttpResultImpl::read_next() {
  client_.async_read_body(boost::asio::buffer(buffer_),
                          boost::bind(&HttpResultImpl::handle_read, shared_from_this(),
                                      boost::placeholders::_1, boost::placeholders::_2));
}

void HttpResultImpl::handle_read(const boost::system::error_code& ec, std::size_t n) {
  // Ended already (time-out, cancel, stop): nothing more to do for this request.
  if (complete())
    return;
  if (!ec) {
    readed_length_ += n;
    if (over_limit())
      return;
    if (limits_.into)
      limits_.into->append(buffer_, n);
    else if (!file_.empty() && output_.is_open())
      output_.write(buffer_, static_cast<std::streamsize>(n));
    if (progress_ && !keep_going()) {
      error_of_execute(boost::asio::error::operation_aborted, "用户取消!");
      client_.cancel();
      return;
    }
    return read_next();
  }

  const std::uint64_t expected = client_.content_length();
  bool length_ok = expected == 0 || expected == readed_length_;
  if (ec == boost::asio::error::eof && length_ok)
    return error_of_execute(boost::system::error_code());
  // A TLS peer that closes without saying so could cut the body anywhere;
  // only a declared length that was met proves the body whole.
  if (StreamHttpClient::is_unclean_tls_end(ec) && expected != 0 && length_ok)
    return error_of_execute(boost::system::error_code());
  Logger::error("Download failed fail info:", ec.message(), loggable_url(url_));
  error_of_execute(ec);
}

bool HttpResultImpl::over_limit() {
  if (limits_.max_bytes == 0 ||
      (client_.content_length() <= limits_.max_bytes && readed_length_ <= limits_.max_bytes))
    return false;
  Logger::error("Download larger than ", limits_.max_bytes, " bytes, stopped: ", loggable_url(url_));
  error_of_execute(boost::asio::error::message_size, "下载的文件过大!");
  client_.cancel();
  return true;
}

void HttpResultImpl::arm_deadline(const boost::posix_time::ptime& deadline) {
  if (complete() || (!deadline_.is_not_a_date_time() && deadline_ <= deadline))
    return;
  deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait(boost::bind(&HttpResultImpl::wait_time_out, shared_from_this(),
                                boost::placeholders::_1));
}

bool HttpResultImpl::keep_going() {
  // A progress function that throws stops its download rather than leaving
  // it without an end.
  try {
    return progress_(client_.content_length(), readed_length_, result_code_);
  } catch (const std::exception& e) {
    Logger::error("Download progress failed:", e.what());
  } catch (...) {
    Logger::error("Download progress failed.");
  }
  return false;
}

void HttpResultImpl::error_of_execute(const boost::system::error_code& ec, const char* message) {
  boost::unique_lock<boost::mutex> lock(lock_);
  if (result_code_ != -1)
    return;
  // The progress function may call back into this result (or stop the
  // service): it runs once the lock is released.
  const progress_function progress = progress_;
  // The file is complete before anyone can see the result complete.
  if (output_.is_open())
    output_.close();
  int code = 0;
  if (ec) {
    error_code_ = ec;
    code = ec.value();
    if (message)
      error_msg_ = message;
    else if (error_msg_.empty())
      error_msg_ = ec.message();
    Logger::error("Downlad plugins failed,info:", ec.message());
  }
  // Nothing is left to time out; let the timer's handler release the result.
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  result_code_ = code;
  lock.unlock();
  if (progress) {
    const HttpResultImpl* outer = t_completing;
    t_completing = this;
    try {
      progress(client_.content_length(), readed_length_, code);
    } catch (const std::exception& e) {
      Logger::error("Download progress failed:", e.what());
    } catch (...) {
      Logger::error("Download progress failed.");
    }
    t_completing = outer;
  }
  // Waiters return once the progress function has seen the end too.
  lock.lock();
  finished_ = true;
  wake_up_.notify_all();
}

int HttpResultImpl::wait(int seconds) {
  // From its own progress function at completion: the code is known.
  if (t_completing == this)
    return result_code_;
  if (t_on_download_thread) {
    if (!complete())
      Logger::error("Download waited for on the download thread:", loggable_url(url_));
    return result_code_;
  }
  if (seconds <= 0)
    seconds = default_wait_seconds;
  if (!complete()) {
    // The timer belongs to the download thread; arm it there.
    boost::posix_time::ptime deadline =
        boost::asio::deadline_timer::traits_type::now() +
        boost::posix_time::milliseconds(static_cast<long>(seconds * second_.count()));
    boost::shared_ptr<HttpResultImpl> self = shared_from_this();
    boost::asio::post(*io_service_, [self, deadline]() { self->arm_deadline(deadline); });
  }
  // The timer ends the download; should the loop no longer run, the wait
  // still ends a little after it.
  const auto give_up = boost::chrono::steady_clock::now() +
                       boost::chrono::milliseconds(seconds * second_.count()) +
                       boost::chrono::seconds(5);
  boost::unique_lock<boost::mutex> lock(lock_);
  while (!finished_) {
    if (wake_up_.wait_until(lock, give_up) == boost::cv_status::timeout)
      break;
  }
  return result_code_;
}

void HttpResultImpl::wait_time_out(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted || complete())
    return;
  error_of_execute(StreamHttpClient::make_time_out_error(), "等待超时!");
  client_.cancel();
}

bool HttpResultImpl::success() { return result_code_ == 0; }
bool HttpResultImpl::complete() { return result_code_ != -1; }
bool HttpResultImpl::header_complete() { return header_complete_; }
std::string& HttpResultImpl::get_error_msg() { return error_msg_; }
std::uint64_t HttpResultImpl::content_length() { return client_.content_length(); }
std::uint64_t HttpResultImpl::readed_length() { return readed_length_; }

// ---- keep-alive listener ----

DummyTcpServer::DummyTcpServer(boost::asio::io_service& io_service) : acceptor_(io_service) {
  // The loopback address as digits: a machine where "localhost" does not
  // resolve still runs the service.
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  start_accept();
}

unsigned short DummyTcpServer::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void DummyTcpServer::start_accept() {
  boost::shared_ptr<tcp_connection> connection(
      new tcp_connection(static_cast<boost::asio::io_service&>(acceptor_.get_executor().context())));
  acceptor_.async_accept(connection->socket(),
                         boost::bind(&DummyTcpServer::handle_accept, this, connection,
                                     boost::placeholders::_1));
}

void DummyTcpServer::handle_accept(const boost::shared_ptr<tcp_connection>& connection,
                                   const boost::system::error_code& ec) {
  // The acceptor is gone: the service is shutting down.
  if (ec == boost::asio::error::operation_aborted)
    return;
  if (!ec)
    connection->start();
  start_accept();
}

void tcp_connection::start() {
  char text[32] = {0};
  std::time_t now = std::time(nullptr);
  message_ = ctime_r(&now, text) ? text : "\n";
  boost::asio::async_write(socket_, boost::asio::buffer(message_),
                           boost::bind(&tcp_connection::handle_write, shared_from_this(),
                                       boost::placeholders::_1, boost::placeholders::_2));
}

void tcp_connection::handle_write(const boost::system::error_code&, std::size_t) {}

// ---- request variants ----

bool async_request_url_callback::operator()(std::uint64_t, std::uint64_t, int code) {
  if (code == -1)
    return true;
  if (code == 0) {
    std::ifstream in(path_, std::ios::in | std::ios::binary);
    if (in)
      content_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  remove_temporary(path_);
  if (code != 0)
    callback_(code, "request failed!");
  else
    callback_(0, content_);
  return true;
}

bool async_request_url_in_json_callback::operator()(std::uint64_t, std::uint64_t, int code) {
  if (code == -1)
    return true;
  if (code == 0) {
    Json::Reader reader;
    Json::Value parsed;
    if (reader.parse(*body_, parsed, true))
      value_ = parsed;
    else
      Logger::error("Parse file to json failed:", reader.getFormattedErrorMessages());
  }
  body_->clear();
  callback_(value_);
  return true;
}

// ---- NetWorkHelper ----

namespace {

// A fresh name xxxx-xxxx-xxxx-xxxx in the temporary folder; the process's
// working folder may be unwritable, or the shared folder itself.
std::string temporary_path() {
  boost::system::error_code ec;
  boost::filesystem::path folder = boost::filesystem::temp_directory_path(ec);
  boost::filesystem::path name = boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
  return ec ? name.string() : (folder / name).string();
}

} // namespace

NetWorkHelper::NetWorkHelper() : io_service_(new download_loop()) {}

NetWorkHelper::~NetWorkHelper() {
  destory();
  listener_.reset();
  // Destroys what the loop still holds, such as the completion of a lookup
  // that was running at stop; waits for that lookup to end.
  static_cast<download_loop&>(*io_service_).shutdown();
}

void NetWorkHelper::initialize() {
  listener_.reset(new DummyTcpServer(*io_service_));
  thread_.reset(new boost::thread(boost::bind(&NetWorkHelper::thread_run_, this)));
}

void NetWorkHelper::thread_run_() {
  t_on_download_thread = true;
  for (;;) {
    try {
      io_service_->run();
      break;
    } catch (const std::exception& e) {
      // A callback that throws must not end every download.
      Logger::error("Download thread error:", e.what());
    } catch (...) {
      Logger::error("Download thread error.");
    }
  }
  Logger::error("Stop io_service!");
}

void NetWorkHelper::destory() {
  if (thread_) {
    io_service_->stop();
    thread_->join();
    thread_.reset();
  }
  std::vector<boost::shared_ptr<HttpResultImpl>> in_flight;
  {
    std::lock_guard<std::mutex> lock(results_lock_);
    stopped_ = true;
    for (const auto& weak : results_) {
      if (boost::shared_ptr<HttpResultImpl> result = weak.lock())
        in_flight.push_back(result);
    }
    results_.clear();
  }
  // No thread runs the loop now: end the downloads here, then let the
  // aborted operations' handlers run so that they release their results.
  for (const auto& result : in_flight)
    result->abort();
  in_flight.clear();
  io_service_->restart();
  io_service_->poll();
}

unsigned short NetWorkHelper::listener_port() const {
  return listener_ ? listener_->port() : 0;
}

boost::shared_ptr<HttpResult> NetWorkHelper::async_download_file(const std::string& url,
                                                                 const std::string& file,
                                                                 progress_function progress,
                                                                 const download_limits& limits) {
  boost::shared_ptr<HttpResultImpl> result(
      new HttpResultImpl(io_service_, url, file, progress, limits));
  result->set_second(std::chrono::milliseconds(second_ms_.load()));
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(results_lock_);
    stopped = stopped_;
    if (!stopped) {
      results_.erase(std::remove_if(results_.begin(), results_.end(),
                                    [](const boost::weak_ptr<HttpResultImpl>& weak) {
                                      boost::shared_ptr<HttpResultImpl> r = weak.lock();
                                      return !r || r->complete();
                                    }),
                     results_.end());
      results_.push_back(result);
    }
  }
  if (stopped)
    result->abort();
  else
    result->start();
  return result;
}

bool NetWorkHelper::testOnline(const std::string& url) {
  boost::shared_ptr<HttpResult> result = async_download_file(url, std::string(), progress_function());
  bool reachable = result->wait(0) == 0;
  online = reachable;
  return reachable;
}

void NetWorkHelper::async_request_url(const std::string& url,
                                      boost::function<void(int, const std::string&)> callback) {
  std::string path = temporary_path();
  async_download_file(url, path, async_request_url_callback(path, callback));
}

void NetWorkHelper::async_request_url_in_json(
    const std::string& url, boost::function<void(const Json::Value&)> callback,
    download_limits limits) {
  limits.into = boost::make_shared<std::string>();
  async_download_file(url, std::string(), async_request_url_in_json_callback(limits.into, callback),
                      limits);
}

} // namespace http2
