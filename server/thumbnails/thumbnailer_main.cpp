// fendrel-thumbnailer: makes thumbnails and previews for the server, one request at a time.
//
// Started by the server with one end of a socket pair as its standard input;
// each request is a request_head with the open source file passed beside it,
// each reply a reply_head and its bytes. Decoders run here and never in the
// server: a picture that crashes or exhausts this process costs the server
// one refused request and a new thumbnailer.
#include "server/thumbnails/picture_maker.h"
#include "server/thumbnails/sandbox.h"
#include "server/thumbnails/thumbnail_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace http::server2;

struct settings {
  std::uint64_t memory_bytes = 1ull << 30;
  unsigned cpu_ms = 20000;
};

bool parse_arguments(int argc, char** argv, settings& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    if (errno != 0 || !end || *end != '\0')
      return false;
    if (name == "--memory-bytes")
      out.memory_bytes = value;
    else if (name == "--cpu-ms" && value > 0 && value < 10000000)
      out.cpu_ms = static_cast<unsigned>(value);
    else
      return false;
  }
  return argc % 2 == 1;
}

// One request: its head and the source descriptor (-1 when none came).
// False at the end of the channel or on anything malformed.
bool receive(int channel, request_head& head, int& fd) {
  fd = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&head, sizeof head};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  }
  const bool whole = got == static_cast<ssize_t>(sizeof head) && !(message.msg_flags & MSG_CTRUNC) &&
                     head.magic == request_head::expected_magic;
  if (!whole && fd >= 0) {
    close(fd);
    fd = -1;
  }
  return whole;
}

bool send_all(int channel, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = send(channel, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    at += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool reply(int channel, bool made, const std::string& bytes) {
  reply_head head;
  head.status = made ? reply_status::made : reply_status::refused;
  head.length = static_cast<std::uint32_t>(bytes.size());
  return send_all(channel, &head, sizeof head) && send_all(channel, bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
  settings config;
  if (!parse_arguments(argc, argv, config)) {
    std::cerr << "usage: fendrel-thumbnailer [--memory-bytes N] [--cpu-ms N] "
                 "(started by the Fendrel server, not by hand)\n";
    return 2;
  }
  std::string why;
  if (!confine_thumbnailer(config.memory_bytes, why)) {
    std::cerr << "fendrel-thumbnailer: " << why << "\n";
    return 1;
  }
  if (!start_picture_maker(argv[0])) {
    std::cerr << "fendrel-thumbnailer: libvips did not start\n";
    return 1;
  }
  const int channel = STDIN_FILENO;
  for (;;) {
    request_head head;
    int fd = -1;
    if (!receive(channel, head, fd))
      return 0;
    std::string out;
    bool made = false;
    if (fd < 0 || (head.side != thumb_side && head.side != preview_side)) {
      out = "bad-request";
    } else {
      if (!arm_cpu_limit(config.cpu_ms))
        return 1;
      made = make_picture(fd, head.source, head.side, out);
      disarm_cpu_limit();
    }
    if (fd >= 0)
      close(fd);
    if (!reply(channel, made, out))
      return 0;
  }
}
