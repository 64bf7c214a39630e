// Listener, network loop, deadline sweep and connection bound of the HTTP layer.
#include "server/httpd/server_core.h"

#include "common/Logger.h"
#include "server/httpd/session.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace httpd {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::clock;

namespace {

using acceptor_type = asio::basic_socket_acceptor<tcp, detail::executor_type>;
using timer_type = asio::basic_waitable_timer<clock, asio::wait_traits<clock>, detail::executor_type>;

// Connections we may hold without running out of descriptors for files.
std::size_t descriptor_budget(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return wanted;
  const std::size_t spare = 64;
  const std::size_t budget = limit.rlim_cur > spare * 2 ? limit.rlim_cur - spare : limit.rlim_cur / 2;
  return std::max<std::size_t>(1, std::min(wanted, budget));
}

bool is_resource_shortage(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space ||
         ec == boost::system::errc::not_enough_memory;
}

} // namespace

// One listening socket: the share's own, or the tunnel's on loopback.
struct listening_socket {
  explicit listening_socket(asio::io_context& ioc, bool tunnel)
      : acceptor(ioc.get_executor()), pause(ioc.get_executor()), proxied(tunnel) {}
  acceptor_type acceptor;
  timer_type pause;
  const bool proxied;
  bool troubled = false;
};

struct server_core::impl : detail::host {
  impl(const listener_options& opts, dispatch_function fn) : host(opts, std::move(fn)) {
    pool = options.thread_pool();
    if (!pool)
      pool = std::make_shared<httpd::thread_pool>(1);
    disk = std::make_shared<disk_pool>(options.disk_threads());
    const auto shortest = std::min(options.read_timeout(), options.write_timeout());
    sweep_period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                         std::chrono::seconds(1));
    watch_stalls = [this] { arm_stall_watch(); };
  }

  bool listen();
  bool open_listener(listening_socket& l, const tcp::endpoint& endpoint, tcp::endpoint& bound);
  void do_accept(listening_socket& l);
  void accept_ready(listening_socket& l);
  void take(int fd, const sockaddr_storage& from, bool proxied);
  void pause_accepting(listening_socket& l, const boost::system::error_code& ec);
  void arm_sweep();
  void arm_stall_watch();
  void arm_housekeeping();
  void close_all(bool abandon);
  void close_listeners();

  asio::io_context ioc{1};
  asio::executor_work_guard<detail::executor_type> work{ioc.get_executor()};
  listening_socket main{ioc, false};
  listening_socket tunnel{ioc, true};
  timer_type sweep_timer{ioc.get_executor()};
  timer_type housekeeping_timer{ioc.get_executor()};
  std::shared_ptr<std::atomic<bool>> housekeeping_busy = std::make_shared<std::atomic<bool>>(false);
  // Looks at running batches a few milliseconds apart while there are any,
  // so a slow handler holds up neither the answers nor the requests of its
  // batch for longer.
  timer_type stall_timer{ioc.get_executor()};
  bool stall_watch_armed = false;
  std::chrono::milliseconds sweep_period{1000};
  std::size_t max_connections = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool listening = false;
  bool stopping = false;
  bool gave_up = false;
  std::atomic<unsigned short> port{0};
  std::atomic<unsigned short> tunnel_port{0};
};

bool server_core::impl::open_listener(listening_socket& l, const tcp::endpoint& endpoint,
                                      tcp::endpoint& bound) {
  boost::system::error_code ec;
  acceptor_type& acceptor = l.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && options.reuse_address())
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Accepts are taken until none is left, never waiting in accept().
  if (!ec)
    acceptor.non_blocking(true, ec);
  if (!ec)
    bound = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  // A connection is handed over once its first bytes are in, so its request
  // head is usually read at once, without a wait. A client that connects
  // and stays silent is handed over after about a second all the same.
  const int defer_seconds = 1;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
               sizeof defer_seconds);
  return true;
}

bool server_core::impl::listen() {
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(options.address(), options.port(),
                                  tcp::resolver::passive, ec);
  if (ec || results.empty())
    return false;
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::endpoint bound;
  if (!open_listener(main, endpoint, bound))
    return false;
  // The tunnel's listener: loopback only, any free port.
  tcp::endpoint tunnel_bound;
  if (options.proxied_listener() &&
      !open_listener(tunnel, tcp::endpoint(asio::ip::address_v4::loopback(), 0), tunnel_bound)) {
    close_listeners();
    return false;
  }
  protocol = endpoint.protocol();
  port = bound.port();
  tunnel_port = tunnel_bound.port();
  max_connections = descriptor_budget(options.max_connections());
  do_accept(main);
  if (options.proxied_listener())
    do_accept(tunnel);
  arm_sweep();
  arm_housekeeping();
  return true;
}

void server_core::impl::close_listeners() {
  boost::system::error_code ignored;
  main.acceptor.close(ignored);
  tunnel.acceptor.close(ignored);
  main.pause.cancel();
  tunnel.pause.cancel();
}

void server_core::impl::do_accept(listening_socket& l) {
  l.acceptor.async_wait(acceptor_type::wait_read, [this, &l](const boost::system::error_code& ec) {
    if (!ec)
      accept_ready(l);
  });
}

void server_core::impl::accept_ready(listening_socket& l) {
  if (!l.acceptor.is_open())
    return;
  // Every connection that is waiting, in one turn of the loop; the budget
  // keeps the connections already open served.
  for (int budget = 256; budget > 0; --budget) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(l.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      l.troubled = false;
      take(fd, from, l.proxied);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      do_accept(l);
      return;
    }
    const boost::system::error_code ec(error, boost::system::system_category());
    if (is_resource_shortage(ec)) {
      pause_accepting(l, ec);
      return;
    }
    // The client gave up before its turn (or a signal came): the next one.
  }
  // Connections are still waiting, so no readiness will come: go on after
  // the other work of the loop.
  asio::post(ioc, [this, &l] { accept_ready(l); });
}

void server_core::impl::pause_accepting(listening_socket& l, const boost::system::error_code& ec) {
  // Out of descriptors or memory: retrying at once would spin. One line per
  // spell of trouble, not one per retry.
  if (!l.troubled)
    Logger::error("accept failed,info:", ec.message());
  l.troubled = true;
  l.pause.expires_after(std::chrono::milliseconds(100));
  l.pause.async_wait([this, &l](const boost::system::error_code& wait_ec) {
    if (!wait_ec)
      accept_ready(l);
  });
}

void server_core::impl::take(int fd, const sockaddr_storage& from, bool proxied) {
  if (open >= max_connections) {
    ::close(fd);
    return;
  }
  // Nagle stays on: chunks of a large body coalesce into full segments, and
  // the last one leaves with the close that ends every response.
  if (options.sending_buffer_size() > 0) {
    const int size = options.sending_buffer_size();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // IPv4 peers are kept mapped into IPv6, so every address has one form.
  peer_address peer{};
  if (from.ss_family == AF_INET6) {
    std::memcpy(peer.data(), &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, 16);
  } else if (from.ss_family == AF_INET) {
    peer[10] = peer[11] = 0xFF;
    std::memcpy(peer.data() + 12, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
  }
  auto s = std::make_shared<detail::session>(*this, fd, ioc.get_executor(), peer, proxied);
  link(s.get());
  s->start();
}

void server_core::impl::arm_sweep() {
  sweep_timer.expires_after(sweep_period);
  sweep_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec)
      return;
    const auto now = clock::now();
    help_stalled(now);
    for (detail::session* s = first; s;) {
      detail::session* following = s->next;
      s->check_deadline(now);
      s = following;
    }
    arm_sweep();
  });
}

void server_core::impl::arm_housekeeping() {
  if (!options.housekeeping() || options.housekeeping_period().count() <= 0)
    return;
  housekeeping_timer.expires_after(options.housekeeping_period());
  housekeeping_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec)
      return;
    if (!housekeeping_busy->exchange(true)) {
      disk->post([work = options.housekeeping(), busy = housekeeping_busy](bool stopping) {
        if (!stopping) {
          try {
            work();
          } catch (const std::exception& e) {
            Logger::error("housekeeping failed,info:", e.what());
          }
        }
        *busy = false;
      });
    }
    arm_housekeeping();
  });
}

void server_core::impl::arm_stall_watch() {
  if (stall_watch_armed)
    return;
  stall_watch_armed = true;
  stall_timer.expires_after(std::chrono::milliseconds(5));
  stall_timer.async_wait([this](const boost::system::error_code& ec) {
    stall_watch_armed = false;
    if (ec)
      return;
    help_stalled(clock::now());
    if (has_outstanding())
      arm_stall_watch();
  });
}

void server_core::impl::close_all(bool abandon) {
  // Each session unlinks itself as it closes; hold owners so none dies mid-walk.
  std::vector<std::shared_ptr<detail::session>> sessions;
  for (detail::session* s = first; s; s = s->next)
    sessions.push_back(s->shared_from_this());
  for (auto& s : sessions) {
    if (abandon)
      s->abandon();
    else
      s->close();
  }
}

server_core::server_core(const listener_options& options, dispatch_function dispatch)
    : impl_(std::make_unique<impl>(options, std::move(dispatch))) {
  // sendfile has no MSG_NOSIGNAL: a client that left must give EPIPE, not end
  // the process. A handler the program installed itself is kept.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

server_core::~server_core() {
  stop();
  // Handlers may still hold connections; let them finish before the loop goes.
  impl_->pool->join();
  // Their results go to the loop, which no longer runs them.
  impl_->disk->stop();
  impl_->tearing_down = true;
  impl_->close_all(true);
  // Sessions must go before the loop they were made on.
  impl_->drop_waiting();
}

void server_core::run() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping)
      return;
    if (!impl_->listening)
      impl_->listening = impl_->listen();
    if (!impl_->listening) {
      impl_->gave_up = true;
      impl_->changed.notify_all();
      throw std::runtime_error("Error listening on provided port.");
    }
    impl_->changed.notify_all();
  }
  impl_->ioc.run();

  // Stopped: in-progress connections are abandoned with the loop.
  impl_->close_listeners();
  impl_->sweep_timer.cancel();
  impl_->stall_timer.cancel();
  impl_->housekeeping_timer.cancel();
  impl_->close_all(true);
}

void server_core::stop() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stopping = true;
  impl_->listening = false;
  impl_->port = 0;
  impl_->tunnel_port = 0;
  impl_->ioc.stop();
  impl_->changed.notify_all();
}

unsigned short server_core::bound_port() const {
  return impl_->port;
}

unsigned short server_core::proxied_port() const {
  return impl_->tunnel_port;
}

unsigned short server_core::wait_until_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [this] {
    return impl_->listening || impl_->gave_up || impl_->stopping;
  });
  return impl_->listening ? impl_->port.load() : 0;
}

std::size_t server_core::open_connections() const {
  return impl_->open;
}

std::size_t server_core::writes_completed() const {
  return impl_->writes;
}

std::size_t server_core::body_buffers() const {
  return impl_->body_buffers.load(std::memory_order_relaxed);
}

} // namespace httpd
