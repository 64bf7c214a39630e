// One thumbnailer child process: posix_spawn over a socket pair, one request at a time, killed on overrun.
#include "server/thumbnails/thumbnailer_process.h"

#include "common/Logger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Runs one child process that decodes pictures, and talks to it over a socket pair. make() starts
// the child when none runs, sends a request_head with the source descriptor attached, and reads a
// reply_head and its bytes before a deadline. A refused picture leaves the child running for the
// next request; a failed exchange ends it, and the following make() starts another. interrupt() is
// the one call meant for other threads: it sets stopping_ and makes wake_ readable, which ends a
// wait in read_exactly().
extern char** environ;

namespace http {
namespace server2 {

// If eventfd() fails, wake_ is -1 and make() reports unavailable, since a wait could then not be
// interrupted.
thumbnailer_process::thumbnailer_process(thumbnailer_limits limits)
    : limits_(std::move(limits)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

thumbnailer_process::~thumbnailer_process() {
  end_process();
  if (wake_ >= 0)
    ::close(wake_);
}

void thumbnailer_process::interrupt() {
  // Never read back: the descriptor stays readable, so every later wait ends too.
  stopping_ = true;
  const std::uint64_t one = 1;
  // Written after the flag is set, so a make() woken by it sees stopping_ and reports unavailable,
  // not crashed.
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0)
    Logger::error("thumbnailer: interrupt failed,info:", std::strerror(errno));
}

bool thumbnailer_process::start() {
  int pair[2];
  // Both ends close on exec; the dup2 below gives the child a copy without that flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return false;
  // Named variables because argv keeps pointers into both strings until posix_spawn() has
  // returned.
  const std::string memory = std::to_string(limits_.memory_bytes);
  const std::string cpu = std::to_string(limits_.cpu_ms);
  std::vector<char*> argv{const_cast<char*>(limits_.program.c_str()),
                          const_cast<char*>("--memory-bytes"), const_cast<char*>(memory.c_str()),
                          const_cast<char*>("--cpu-ms"), const_cast<char*>(cpu.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The socket is its standard input; nothing else of the server's reaches
  // it (the server's sockets are not all marked close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Actions run in the order added: this closes everything from 3 up, usually pair[1] too, so the
  // dup2 must come first.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // exec resets caught signals by itself, but ignored ones stay ignored unless listed here.
  for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGXCPU})
    sigaddset(&defaults, number);
  // The server blocks the signals its own threads wait for; the child
  // starts with none blocked and every handler at its default.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the mask and the defaults set above would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid_, limits_.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(pair[0]);
    Logger::error("thumbnailer: cannot start ", limits_.program, ",info:", std::strerror(rc));
    return false;
  }
  // The child's end is closed on our side by now, so the child's death shows up here as the end of
  // the stream.
  channel_ = pair[0];
  return true;
}

void thumbnailer_process::end_process() {
  if (channel_ >= 0) {
    ::close(channel_);
    channel_ = -1;
  }
  // The guard matters: kill() with -1 would signal every process we may signal. Waiting afterwards
  // leaves no zombie, and -1 makes the next make() start a new child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

bool thumbnailer_process::read_exactly(void* data, std::size_t size,
                                       std::chrono::steady_clock::time_point deadline) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as over; this also keeps a negative
    // timeout, which means forever, from poll().
    if (left.count() <= 0)
      return false;
    pollfd waits[2] = {{channel_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(waits, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    // Nothing ready means the time is up. An interrupt wins even when data has arrived as well.
    if (ready <= 0 || (waits[1].revents & POLLIN))
      return false;
    const ssize_t got = ::recv(channel_, at, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // 0 is the end of the stream: the child has closed its end or died.
    if (got <= 0)
      return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

thumbnailer_process::outcome thumbnailer_process::make(int fd, source_kind source, unsigned side,
                                                       std::string& out) {
  out.clear();
  if (stopping_ || wake_ < 0)
    return outcome::unavailable;
  if (pid_ < 0 && !start())
    return outcome::unavailable;

  request_head head;
  head.side = side;
  head.source = source;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{&head, sizeof head};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The kernel gives the child its own duplicate; `fd` stays open here and remains the caller's to
  // close.
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a write to a dead child into an error instead of a SIGPIPE for the whole
    // server.
    sent = ::sendmsg(channel_, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);

  // One deadline for head and bytes together: with 30 s, a head arriving after 29 s leaves 1 s for
  // the picture.
  const auto deadline = std::chrono::steady_clock::now() + limits_.wall;
  reply_head reply;
  // The length is checked before `out` is resized, so a garbled head cannot demand a huge
  // allocation.
  const bool answered = sent == static_cast<ssize_t>(sizeof head) &&
                        read_exactly(&reply, sizeof reply, deadline) &&
                        reply.length <= most_reply_bytes &&
                        (reply.status == reply_status::made || reply.status == reply_status::refused);
  if (answered) {
    out.resize(reply.length);
    if (reply.length == 0 || read_exactly(&out[0], reply.length, deadline))
      return reply.status == reply_status::made ? outcome::made : outcome::refused;
  }
  // After a failed exchange the rest of a late reply could still arrive and be taken for the
  // answer to the next request, so the child is not kept.
  out.clear();
  end_process();
  return stopping_ ? outcome::unavailable : outcome::crashed;
}

} // namespace server2
} // namespace http
