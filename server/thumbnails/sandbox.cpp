// The confinement a thumbnailer process puts itself in: resource limits and a seccomp filter.
#include "server/thumbnails/sandbox.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <csignal>
#include <ctime>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace http {
namespace server2 {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// socket() for anything but AF_UNIX fails with EACCES; io_uring, which can
// make sockets of its own, is not there at all. Other syscalls pass.
bool forbid_network(std::string& why) {
#if defined(__x86_64__) || defined(__aarch64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      // x32 calls carry this bit and would bypass the numbers below.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    why = std::string("no seccomp filter: ") + std::strerror(errno);
    return false;
  }
  return true;
#else
  why = "no seccomp filter for this architecture";
  return false;
#endif
}

} // namespace

bool confine_thumbnailer(std::uint64_t memory_bytes, std::string& why) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Few malloc arenas: each reserves address space the limit counts.
  mallopt(M_ARENA_MAX, 2);
  if (!kSanitized && memory_bytes > 0) {
    const rlimit memory{memory_bytes, memory_bytes};
    if (setrlimit(RLIMIT_AS, &memory) != 0) {
      why = std::string("no memory limit: ") + std::strerror(errno);
      return false;
    }
  }
  // Never back up from a lower priority the server already had.
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && now < 10 && setpriority(PRIO_PROCESS, 0, 10) != 0) {
    why = std::string("no lower priority: ") + std::strerror(errno);
    return false;
  }
  return forbid_network(why);
}

namespace {
timer_t cpu_timer;
bool cpu_timer_made = false;

bool set_cpu_timer(unsigned milliseconds) {
  itimerspec when{};
  when.it_value.tv_sec = milliseconds / 1000;
  when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return timer_settime(cpu_timer, 0, &when, nullptr) == 0;
}
} // namespace

bool arm_cpu_limit(unsigned milliseconds) {
  if (!cpu_timer_made) {
    // Its default action ends the process, which the server sees as a crash.
    std::signal(SIGXCPU, SIG_DFL);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGXCPU;
    if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &cpu_timer) != 0)
      return false;
    cpu_timer_made = true;
  }
  return set_cpu_timer(milliseconds);
}

void disarm_cpu_limit() {
  if (cpu_timer_made)
    set_cpu_timer(0);
}

} // namespace server2
} // namespace http
