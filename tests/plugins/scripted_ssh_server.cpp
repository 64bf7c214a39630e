// A libssh server on loopback playing one script against the tunnel plugin.
#include "scripted_ssh_server.h"

#include "sshd_server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace sshtest {

namespace {

using namespace std::chrono_literals;

// A forward port nobody listens on: the plugin's own check of it fails at once.
constexpr int kGrantedPort = 1;
// Many opens for each type show whether the client still answers after the first few.
constexpr int kOpensPerType = 100;

// SSH_AGAIN means the open ended without an answer within the session timeout. Any other failure
// code counts as refused, whatever its cause.
std::string outcome_of(int rc) {
  if (rc == SSH_OK)
    return "accepted";
  if (rc == SSH_AGAIN)
    return "unanswered";
  return "refused";
}

} // namespace

// When this returns, the port is known and the thread is waiting for a client. It throws when the
// host key or the listening socket cannot be made.
scripted_ssh_server::scripted_ssh_server(const std::string& folder, script what,
                                         std::string request_path)
    : folder_(folder), request_path_(std::move(request_path)) {
  run_program({"mkdir", "-p", folder_});
  if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "scripted-host", "-f",
                   folder_ + "/scripted_host"}) != 0)
    throw std::runtime_error("no host key");
  // The port in the address stays 0, so the system picks a free one, and getsockname then writes
  // the chosen port back into the same structure.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen");
  port_ = ntohs(address.sin_port);
  // Started last, when the socket and the port are set; port() can then be read without the lock.
  thread_ = std::thread([this, what] { serve(what); });
}

// The order matters: quit_ ends the waiting loops, the join waits for the thread, and only then is
// the socket closed that the thread polls.
scripted_ssh_server::~scripted_ssh_server() {
  quit_ = true;
  if (thread_.joinable())
    thread_.join();
  ::close(listen_fd_);
}

// False when the time runs out first. The condition is checked before waiting, so a script that is
// already done returns at once.
bool scripted_ssh_server::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return done_; });
}

// Returns a copy taken under the lock, because the thread may still be counting.
std::map<std::string, std::map<std::string, int>> scripted_ssh_server::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

std::string scripted_ssh_server::forwarded_answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forwarded_answer_;
}

std::string scripted_ssh_server::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void scripted_ssh_server::serve(script what) {
  int fd = -1;
  while (!quit_ && fd < 0) {
    // Polls for 100 ms at a time, so the destructor is noticed quickly even when no client comes.
    // The loop ends at the first accepted connection, so one client is served.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0)
      fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd >= 0)
    run_script(what, fd);
  // Covers the paths that do not set done_ themselves: no client, an early failure or the dropped
  // login. After a full script it is already set.
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

void scripted_ssh_server::run_script(script what, int fd) {
  const auto fail = [this](const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
  };
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  const std::string key = folder_ + "/scripted_host";
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  // Each blocking call (a message, a channel open) waits this long at most.
  const long timeout_seconds = 3;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_seconds);
  // Frees the session and the bind, so it must be the last step on each path that uses it.
  const auto finish = [&] {
    // Hold the connection until the test is done, so the client decides the end.
    while (!quit_ && ssh_is_connected(session))
      std::this_thread::sleep_for(50ms);
    ssh_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
  };
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    fail(std::string("accept: ") + ssh_get_error(bind));
    ::close(fd);
    // This path cleans up by hand: there is no connection to hold, so finish is not used.
    ssh_free(session);
    ssh_bind_free(bind);
    return;
  }
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    fail(std::string("key exchange: ") + ssh_get_error(session));
    return finish();
  }

  // The login and the forward.
  bool granted = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The deadline covers the whole login. A message call that times out returns null, and the loop
  // then checks the deadline and quit_ again.
  while (!granted && !quit_ && std::chrono::steady_clock::now() < deadline) {
    ssh_message message = ssh_message_get(session);
    if (!message) {
      if (!ssh_is_connected(session)) {
        fail("the client left before the forward");
        return finish();
      }
      continue;
    }
    // A client asks for the login service, then logs in, then asks for the forward; answering by
    // type keeps the loop independent of how many login attempts come between.
    const int type = ssh_message_type(message);
    if (type == SSH_REQUEST_SERVICE) {
      ssh_message_service_reply_success(message);
    } else if (type == SSH_REQUEST_AUTH && what == script::drop_at_login) {
      // As if the server process died here: no word, the connection just ends.
      ssh_message_free(message);
      ::shutdown(ssh_get_fd(session), SHUT_RDWR);
      return finish();
    } else if (type == SSH_REQUEST_AUTH) {
      // The 0 means the login is complete and no further method is needed.
      ssh_message_auth_reply_success(message, 0);
    } else if (type == SSH_REQUEST_GLOBAL &&
               ssh_message_subtype(message) == SSH_GLOBAL_REQUEST_TCPIP_FORWARD) {
      // The port told to the client is used again for the visitor below, so the client can match
      // that channel to its forward.
      ssh_message_global_request_reply_success(message, kGrantedPort);
      granted = true;
    } else {
      // Anything else gets the library's standard reply, so the client is not left waiting.
      ssh_message_reply_default(message);
    }
    // Frees the message for the branches that stay in the loop; the dropped login frees its own
    // before returning.
    ssh_message_free(message);
  }
  if (!granted) {
    fail("no forward was asked for");
    return finish();
  }

  // Channels the client never asked for: each must be answered.
  struct opener {
    const char* type;
    int (*open)(ssh_channel);
  };
  // The calls take different arguments, so each is wrapped to take just the channel; a lambda
  // without captures converts to the function pointer.
  const opener openers[] = {
      {"session", [](ssh_channel c) { return ssh_channel_open_session(c); }},
      {"x11", [](ssh_channel c) { return ssh_channel_open_x11(c, "127.0.0.1", 6010); }},
      {"auth-agent", [](ssh_channel c) { return ssh_channel_open_auth_agent(c); }},
  };
  std::vector<ssh_channel> opened;
  for (const opener& o : openers) {
    for (int i = 0; i < kOpensPerType && !quit_; ++i) {
      ssh_channel channel = ssh_channel_new(session);
      const std::string outcome = outcome_of(o.open(channel));
      {
        // Locked only for the count, not during the open, which can block for seconds. A client
        // that refuses all of them ends with "refused" at 100 for each type.
        std::lock_guard<std::mutex> lock(mutex_);
        ++answers_[o.type][outcome];
      }
      // Kept until the visitor is done, so channels the client accepted stay open while the
      // forward is tested.
      opened.push_back(channel);
      // One unanswered open is enough to know; the rest would each wait.
      if (outcome == "unanswered")
        break;
    }
  }

  // Then a visitor through the forward, which must still work.
  ssh_channel visitor = ssh_channel_new(session);
  // Opened after the others on the same session, so it shows that the earlier opens did not break
  // the forward.
  const int rc = ssh_channel_open_reverse_forward(visitor, "127.0.0.1", kGrantedPort,
                                                  "127.0.0.1", 50000);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_["forwarded-tcpip"][outcome_of(rc)];
  }
  if (rc == SSH_OK) {
    // With "Connection: close" the web server ends the stream after its answer, which lets the
    // loop below stop at the end of data.
    const std::string request =
        "GET " + request_path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ssh_channel_write(visitor, request.data(), static_cast<uint32_t>(request.size()));
    std::string answer;
    char buffer[4096];
    const auto read_until = std::chrono::steady_clock::now() + 15s;
    while (!quit_ && std::chrono::steady_clock::now() < read_until) {
      // Returns 0 when nothing came within 500 ms, so a slow answer gets more rounds, up to 15
      // seconds in all. An error or the end of the stream stops the loop.
      const int n = ssh_channel_read_timeout(visitor, buffer, sizeof(buffer), 0, 500);
      if (n > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 || ssh_channel_is_eof(visitor))
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    forwarded_answer_ = answer;
  }
  ssh_channel_free(visitor);
  for (ssh_channel c : opened)
    ssh_channel_free(c);
  {
    // Must come before finish, which holds the connection until the client leaves or the
    // destructor runs; a test in wait_done would otherwise wait for something it has to cause
    // itself.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  finish();
}

} // namespace sshtest
