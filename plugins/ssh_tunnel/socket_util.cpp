// Stop-aware name lookups, connects and the reachability check of the tunnel.
#include "plugins/ssh_tunnel/socket_util.h"

#include "plugins/ssh_tunnel/tunnel_settings.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fendrel_tunnel {

namespace {

// Longest single wait in the loops below, which look at the stop flag and the deadline again after
// each one.
constexpr std::chrono::milliseconds poll_step(100);

// One asynchronous lookup. The resolver writes into it until it is done, so a
// lookup that cannot be cancelled keeps it for good.
struct lookup {
  // The request holds pointers to these strings and to the hints, so they live in the same heap
  // object and must not change while the lookup runs.
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

// Frees the list on every way out of the functions that hold one.
struct addrinfo_list {
  addrinfo* head = nullptr;
  ~addrinfo_list() {
    if (head)
      ::freeaddrinfo(head);
  }
};

// Tries the host as an address literal first and starts an asynchronous lookup only for a real
// name. On ok the list belongs to `out`; `detail` gets a reason otherwise.
net_result resolve(const std::string& host, int port, steady::time_point deadline,
                   const stop_signal& stop, addrinfo_list& out, std::string& detail) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICHOST the call fails for a name instead of asking a name server, so it cannot
  // block here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head) == 0)
    return net_result::ok;

  auto* job = new lookup;
  job->name = host;
  job->service = service;
  job->hints.ai_family = AF_UNSPEC;
  job->hints.ai_socktype = SOCK_STREAM;
  job->hints.ai_flags = AI_NUMERICSERV;
  job->request.ar_name = job->name.c_str();
  job->request.ar_service = job->service.c_str();
  job->request.ar_request = &job->hints;
  gaicb* list[1] = {&job->request};
  const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (started != 0) {
    detail = ::gai_strerror(started);
    delete job;
    return net_result::failed;
  }
  net_result result = net_result::ok;
  for (;;) {
    const int state = ::gai_error(&job->request);
    if (state != EAI_INPROGRESS) {
      if (state == 0) {
        // The result list passes to `out`; deleting the job frees only the request and its
        // strings.
        out.head = job->request.ar_result;
      } else {
        detail = ::gai_strerror(state);
        result = net_result::failed;
      }
      delete job;
      return result;
    }
    if (stop.raised() || steady::now() >= deadline)
      break;
    // There is no descriptor for the lookup, so its end is noticed at the next step, up to 100 ms
    // later. A raised stop ends the wait early when there is an eventfd.
    stop.wait(-1, 0, std::min(poll_step, time_left(deadline)));
  }
  result = stop.raised() ? net_result::stopped : net_result::timed_out;
  detail = "name lookup took too long";
  // The lookup may finish between the last check and this call. EAI_ALLDONE then means that nobody
  // else will free its result, so it is freed here before the job.
  const int cancelled = ::gai_cancel(&job->request);
  if (cancelled == EAI_CANCELED) {
    delete job;
  } else if (cancelled == EAI_ALLDONE) {
    if (job->request.ar_result)
      ::freeaddrinfo(job->request.ar_result);
    delete job;
  }
  // EAI_NOTCANCELED: the resolver thread still owns `job`; it is left to it.
  return result;
}

// An idle connection to a dead peer ends after about 30 + 3 * 10 = 60 s. The user timeout of 60000
// ms puts the same bound on sent data that is never acknowledged. Failures to set an option are
// ignored, and the connection is used without it.
void keep_alive(int fd) {
  // A server that vanishes without a word (a dead route) must still end the run.
  const int on = 1, idle = 30, interval = 10, count = 3;
  const unsigned user_timeout_ms = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof(user_timeout_ms));
}

} // namespace

// If this fails, fd_ is negative; raise() then sets only the flag and wait() uses short steps.
stop_signal::stop_signal() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

stop_signal::~stop_signal() {
  if (fd_ >= 0)
    ::close(fd_);
}

void stop_signal::raise() {
  // The flag is set before the write, so a thread woken through the descriptor already finds
  // raised() true.
  raised_.store(true);
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // Never read back: the counter stays above zero, so the fd stays readable.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof(one));
  }
}

// Returns the events seen on `fd`, which may include POLLERR or POLLHUP unasked. 0 stands for a
// timeout, a stop, an error of poll itself or no `fd` at all, so callers must look at the flag and
// the clock themselves.
int stop_signal::wait(int fd, short events, std::chrono::milliseconds timeout) const {
  if (raised())
    return 0;
  // poll skips an entry with a negative descriptor, so a missing eventfd does no harm in the first
  // place.
  pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, events, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  // Without an eventfd the flag is still looked at every step.
  const auto step = fd_ >= 0 ? timeout : std::min(timeout, std::chrono::milliseconds(50));
  const int ready = ::poll(fds, count, static_cast<int>(step.count()));
  if (ready <= 0 || count < 2)
    return 0;
  return fds[1].revents;
}

// Never negative, because poll takes a negative timeout as "wait for ever". Less than a
// millisecond is cut to 0.
std::chrono::milliseconds time_left(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Tries the addresses in the order the lookup gave them, all under the one deadline. If none
// works, `detail` keeps the error of the last one tried. On ok the caller owns the descriptor,
// which is still non-blocking.
connect_outcome connect_tcp(const std::string& host, int port, steady::time_point deadline,
                            const stop_signal& stop) {
  connect_outcome outcome;
  addrinfo_list addresses;
  outcome.result = resolve(host, port, deadline, stop, addresses, outcome.detail);
  if (outcome.result != net_result::ok)
    return outcome;

  outcome.result = net_result::failed;
  outcome.detail = "no address";
  for (addrinfo* a = addresses.head; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            a->ai_protocol);
    if (fd < 0) {
      outcome.detail = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        // Stands in until the socket reports: if the loop ends by the deadline, the attempt counts
        // as timed out. Otherwise SO_ERROR overwrites it, with 0 for a connection that was made.
        error = ETIMEDOUT;
        while (!stop.raised() && steady::now() < deadline) {
          if (stop.wait(fd, POLLOUT, std::min(poll_step, time_left(deadline))) == 0)
            continue;
          socklen_t length = sizeof(error);
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
          break;
        }
      }
    }
    if (error == 0) {
      keep_alive(fd);
      outcome.result = net_result::ok;
      outcome.fd = fd;
      outcome.detail.clear();
      return outcome;
    }
    ::close(fd);
    outcome.detail = std::strerror(error);
    // Checked after each failed address, so a stop or a passed deadline is reported as such and
    // the remaining addresses are not tried.
    if (stop.raised()) {
      outcome.result = net_result::stopped;
      return outcome;
    }
    if (steady::now() >= deadline) {
      outcome.result = net_result::timed_out;
      return outcome;
    }
  }
  return outcome;
}

// Gives only the first address found, copied into the caller's storage because the list is freed
// on return.
net_result lookup_address(const std::string& host, int port, steady::time_point deadline,
                          const stop_signal& stop, sockaddr_storage& address, socklen_t& length,
                          std::string& detail) {
  addrinfo_list addresses;
  const net_result result = resolve(host, port, deadline, stop, addresses, detail);
  if (result != net_result::ok)
    return result;
  if (!addresses.head || addresses.head->ai_addrlen > sizeof(address)) {
    detail = "no address";
    return net_result::failed;
  }
  address = {};
  std::memcpy(&address, addresses.head->ai_addr, addresses.head->ai_addrlen);
  length = addresses.head->ai_addrlen;
  return net_result::ok;
}

// Any HTTP/1.x status line counts as an answer, whatever its code: this asks whether a web server
// is there, not whether the page is.
net_result http_answers(const std::string& host, int port, steady::time_point deadline,
                        const stop_signal& stop) {
  connect_outcome connection = connect_tcp(host, port, deadline, stop);
  if (connection.result != net_result::ok)
    return connection.result;
  const int fd = connection.fd;
  const std::string request = "GET / HTTP/1.1\r\nHost: " + url_host(host) + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  std::string answer;
  // Holds if the loop runs out of time; each other way out of the loop sets its own result.
  net_result result = net_result::timed_out;
  while (!stop.raised() && steady::now() < deadline) {
    if (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result = net_result::failed;
        break;
      }
      stop.wait(fd, POLLOUT, std::min(poll_step, time_left(deadline)));
      continue;
    }
    // Waits for nine bytes, the length of "HTTP/1.1 ", since a read may bring fewer, but compares
    // only the first seven, so "HTTP/1.0 404" passes too.
    if (answer.size() >= 9) {
      result = answer.compare(0, 7, "HTTP/1.") == 0 ? net_result::ok : net_result::failed;
      break;
    }
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A peer that closes before sending nine bytes has not answered.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      result = net_result::failed;
      break;
    }
    stop.wait(fd, POLLIN, std::min(poll_step, time_left(deadline)));
  }
  // A stop takes precedence over whatever the loop found, even a good answer.
  if (stop.raised())
    result = net_result::stopped;
  ::close(fd);
  return result;
}

} // namespace fendrel_tunnel
