// Raw loopback HTTP client for the server tests: exact bytes in, exact bytes out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

namespace fendrel_test {

// One client socket with bounded reads: every wait ends by itself.
class raw_client {
public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer before connecting.
  // `source`: the loopback address to come from (another 127.x.y.z), so the
  // server sees another visitor.
  explicit raw_client(unsigned short port, int receive_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      throw std::runtime_error("socket failed");
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~raw_client() { close(); }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads until `limit` bytes arrived, the peer closed, or `timeout` passed.
  // Sets closed() when the peer's end (or a reset) was seen.
  std::string read(std::size_t limit = std::string::npos,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (out.size() < limit && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      const std::size_t want = limit == std::string::npos ? sizeof(buffer)
                                                          : std::min(sizeof(buffer), limit - out.size());
      const ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  bool closed() const { return closed_; }

  // Ends the sending side: the request is all there is.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Drops the connection with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close();
  }

  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  bool closed_ = false;
};

struct response {
  std::string head; // status line and header lines, without the empty line
  std::string body;
  bool complete = false; // the server closed the connection
};

inline response split(const std::string& raw, bool closed) {
  response r;
  r.complete = closed;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.head = raw;
    return r;
  }
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// Sends `request` as it stands and reads the whole answer.
inline response send_request(unsigned short port, const std::string& request) {
  raw_client client(port);
  client.send(request);
  const std::string raw = client.read();
  return split(raw, client.closed());
}

inline response get(unsigned short port, const std::string& target,
                    const std::string& method = "GET") {
  return send_request(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of the response header `name` as sent, or "".
inline std::string header(const response& r, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = r.head.find(key);
  if (at == std::string::npos)
    return std::string();
  const std::size_t begin = at + key.size();
  return r.head.substr(begin, r.head.find("\r\n", begin) - begin);
}

// `size` bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(generator());
  return out;
}

// Waits, bounded, until `condition` holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    ::usleep(2000);
  }
  return true;
}

} // namespace fendrel_test
