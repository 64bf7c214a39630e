// The tunnel service double: blocking sockets, one thread per connection.
#include "tests/proxy/tunnel_double.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <sodium.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tunneltest {

using boost::asio::ip::tcp;

std::string key_pair::public_hex() const {
  // sodium_bin2hex writes two digits per byte and a terminating zero, so 32 bytes need 65
  // characters; pop_back drops the zero and leaves 64.
  std::string hex(public_key.size() * 2 + 1, '\0');
  sodium_bin2hex(&hex[0], hex.size(), reinterpret_cast<const unsigned char*>(public_key.data()),
                 public_key.size());
  hex.pop_back();
  return hex;
}

key_pair make_key_pair() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0)
    throw std::runtime_error("libsodium cannot start");
  key_pair key;
  key.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  key.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(&key.public_key[0]),
                      reinterpret_cast<unsigned char*>(&key.secret_key[0]));
  return key;
}

std::string sign(const std::string& data, const key_pair& key) {
  std::string signature(crypto_sign_BYTES, '\0');
  // The length output may be null because a detached signature always has crypto_sign_BYTES bytes.
  // The key must hold a full secret key, as make_key_pair creates it.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(&signature[0]), nullptr,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<const unsigned char*>(key.secret_key.data()));
  return signature;
}

std::string sign_download(const std::string& compressed, const std::string& purpose,
                          const key_pair& key) {
  // Since the purpose is part of the signed text, a signature made for "plugin" does not verify as
  // "page-script", even over the same bytes.
  return sign("fendrel-signed-v1 " + purpose + "\n" + compressed, key);
}

std::string bzip2(const std::string& data) {
  namespace io = boost::iostreams;
  io::filtering_istream in;
  // The compressor has to be pushed before the source, because the device completes the chain;
  // reading from it then pulls the data through the compressor.
  in.push(io::bzip2_compressor());
  in.push(io::array_source(data.data(), data.size()));
  std::ostringstream out;
  io::copy(in, out);
  return out.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // The stream is in a failed state when the file could not be opened. An empty file gives "" as
  // well, so callers cannot tell the two apart.
  return in ? out.str() : std::string();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

namespace {

// Without a '?' find returns npos and the whole target is kept; "/a?b=1" becomes "/a".
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The request head, or "" when the peer went away first.
std::string read_head(tcp::socket& socket) {
  std::string head;
  char c;
  boost::system::error_code ec;
  // Reading byte by byte stops exactly after the blank line. A head that reaches 16384 bytes
  // without one is returned as it is.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) != 1)
      return std::string();
    head.push_back(c);
  }
  return head;
}

bool send(tcp::socket& socket, const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  return !ec;
}

// A null length leaves the header out, so the client can recognise the end of the body only by the
// connection closing.
std::string head_of(const char* status, const std::string* length) {
  std::string head = std::string("HTTP/1.1 ") + status + "\r\n";
  if (length)
    head += "Content-Length: " + *length + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

} // namespace

tunnel_double::tunnel_double() : acceptor_(io_) {
  // Port 0 lets the system pick a free port; port() reads the chosen one back from the acceptor.
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Started last, since the loop needs an acceptor that is already listening.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

tunnel_double::~tunnel_double() {
  {
    // Setting the flag and shutting the sockets down under one lock leaves no gap: accept_loop has
    // either stored its socket, which is shut down here, or sees stopping_ and returns. The
    // shutdown ends reads and writes that block.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& socket : sockets_)
      ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  stopping_changed_.notify_all();
  // Wake the blocking accept with one last connection.
  {
    boost::system::error_code ignored;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ignored);
  }
  // Joined before threads_ is walked, because accept_loop appends to it. The mutex must be free
  // during the joins, as connection threads lock it in answer and pause.
  accept_thread_.join();
  // No new connection threads from here on.
  for (auto& t : threads_)
    t.join();
}

std::string tunnel_double::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

unsigned short tunnel_double::port() const { return acceptor_.local_endpoint().port(); }

void tunnel_double::serve(const std::string& path, const std::string& body, behaviour how) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier entry for the path, so a test can change an answer while the double runs.
  // Requests already being answered keep their own copy.
  resources_[path] = resource{body, how};
}

void tunnel_double::publish_plugin(const std::string& plugin, const key_pair& key) {
  // The same compressed bytes are served and signed, so the signature checks the download as
  // received, before unpacking.
  const std::string compressed = bzip2(plugin);
  serve("/dl/plugins/linux", compressed);
  serve("/dl/plugins/linux.sig", sign_download(compressed, "plugin", key));
}

void tunnel_double::publish_script(const std::string& script, const key_pair& key) {
  const std::string compressed = bzip2(script);
  serve("/dl/rc/fendrelJs", compressed);
  serve("/dl/rc/fendrelJs.sig", sign_download(compressed, "page-script", key));
}

void tunnel_double::answer_update(const std::string& json) { serve("/config/fendrelweb", json); }

// Counts requests answered with 404 too, because answer records the target before it looks the
// path up.
int tunnel_double::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& target : targets_) {
    if (path_of(target) == path)
      ++count;
  }
  return count;
}

std::vector<std::string> tunnel_double::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void tunnel_double::accept_loop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    // Taken only after accept returns, so the blocking accept never holds up the other methods.
    // The stop test comes first, which makes the destructor's waking connection end the loop
    // whether or not accept succeeded.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return;
    if (ec)
      continue;
    // The list shares ownership, so the handle stays open after the connection's thread has
    // finished and the destructor can still use it. The peer sees the end through the shutdown
    // below.
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket] {
      answer(*socket);
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
}

bool tunnel_double::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's value, so a full timeout gives true and destruction gives
  // false, at once if it had already begun.
  return !stopping_changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void tunnel_double::answer(tcp::socket& socket) {
  const std::string head = read_head(socket);
  // "GET /target HTTP/1.0": the target sits between the first two blanks.
  const auto first = head.find(' ');
  const auto second = first == std::string::npos ? first : head.find(' ', first + 1);
  // An empty head from read_head ends here too; such a connection gets no answer and is not
  // recorded.
  if (second == std::string::npos)
    return;
  const std::string target = head.substr(first + 1, second - first - 1);

  resource found;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
    const auto it = resources_.find(path_of(target));
    if (it != resources_.end()) {
      // Copied so that the lock is released before sending; pause locks the same mutex and would
      // deadlock otherwise.
      found = it->second;
      known = true;
    }
  }
  if (!known || found.how == behaviour::not_found) {
    const std::string body = "not found\n";
    const std::string length = std::to_string(body.size());
    send(socket, head_of("404 Not Found", &length) + body);
    return;
  }

  const std::string length = std::to_string(found.body.size());
  switch (found.how) {
  case behaviour::no_content_length:
    send(socket, head_of("200 OK", nullptr) + found.body);
    return;
  case behaviour::stall:
    send(socket, head_of("200 OK", &length));
    while (pause(1000)) {
    }
    return;
  case behaviour::slow:
  case behaviour::slow_no_content_length: {
    const bool with_length = found.how == behaviour::slow;
    if (!send(socket, head_of("200 OK", with_length ? &length : nullptr)))
      return;
    const std::size_t pieces = 30;
    // The + 1 keeps the step above zero for short bodies. 3000 bytes give pieces of 101, so 30
    // pieces and about 3 s; 10 bytes go out singly in about 1 s.
    const std::size_t piece = found.body.size() / pieces + 1;
    for (std::size_t at = 0; at < found.body.size(); at += piece) {
      if (!pause(100) || !send(socket, found.body.substr(at, piece)))
        return;
    }
    return;
  }
  default:
    send(socket, head_of("200 OK", &length) + found.body);
    return;
  }
}

} // namespace tunneltest
