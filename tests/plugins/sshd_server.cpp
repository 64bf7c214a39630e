// Private sshd processes and silent listeners for the tunnel plugin tests.
#include "sshd_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

// Gives the tunnel tests real processes and sockets to work against: child programs, an sshd
// configured from a test folder, and loopback listeners. Child programs go through one spawn
// helper, whose pid run_program waits on, start_program hands to the caller and sshd_server keeps
// for kill_all. A server's state lives mostly in its folder: start writes the configuration there,
// launches sshd and reads the appended log to learn whether it listens. Each start first ends the
// previous sshd, so one object runs at most one at a time.
extern char** environ;

namespace sshtest {

namespace {

// Absolute because sshd refuses to re-execute itself when started through a relative path.
const char kSshd[] = "/usr/sbin/sshd";

// Needs a non-empty argv, whose first entry is looked up in PATH. The caller owns the returned pid
// and has to reap it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = log.empty() ? "/dev/null" : log;
  // Appending keeps the output of earlier runs, which sshd_server::start relies on when it counts
  // log lines.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so standard output already points at the log when it is
  // copied to standard error.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Every process whose parent chain leads to `root`, found through /proc.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  bool grew = true;
  // A pass can meet a grandchild before its parent, so passes repeat until one adds nothing. With
  // root 100, if 300 (child of 200) is read before 200 (child of 100), the first pass adds 200 and
  // the second adds 300.
  while (grew) {
    grew = false;
    DIR* proc = ::opendir("/proc");
    if (!proc)
      break;
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      // Names that are not numbers, such as "self", become 0 here and are skipped.
      if (pid <= 0 || found.count(pid))
        continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // "pid (name) state ppid ...": the name may hold blanks, so count from ')'.
      const std::size_t close = line.rfind(')');
      // A process that ended since the listing leaves the line empty, which lands here too.
      if (close == std::string::npos)
        continue;
      // For "42 (a b) S 7 ..." the rest is " S 7 ...", giving state S and parent 7.
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (found.count(parent)) {
        found.insert(pid);
        grew = true;
      }
    }
    ::closedir(proc);
  }
  found.erase(root);
  return found;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

bool accepts_connections(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (ok) {
    // Wait for the greeting so sshd is past its start, then leave.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
  }
  ::close(fd);
  return ok;
}

} // namespace

int run_program(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, log);
  if (pid < 0)
    return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return -1;
  // Death by a signal has no exit status, so it is reported as -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t start_program(const std::vector<std::string>& argv, const std::string& log) {
  return spawn(argv, log);
}

void end_program(pid_t pid) {
  // start_program's -1 must not reach kill, where it would signal every process the user may
  // signal; 0 would hit the test's own process group.
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is still zero from the initializer, which makes the kernel pick one; getsockname then
  // reads the choice back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string patterned_bytes(std::size_t size) {
  std::string data(size, '\0');
  // The state has to start nonzero, since shifts and xors would keep zero at zero forever. With a
  // fixed start, a shorter result is a prefix of a longer one.
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// A file that cannot be opened reads as empty, so log() works before sshd has written anything.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::string& path, const std::string& text, unsigned mode) {
  {
    // The inner scope closes the stream, so the text is written out before the mode changes and
    // before a caller starts a program that reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string user_name() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : "root";
}

sshd_server::sshd_server(const std::string& folder, unsigned short port)
    : folder_(folder), port_(port) {
  ::mkdir(folder_.c_str(), 0700);
  // An existing key is kept, so a second server on the same folder shows the same identity, while
  // authorized_keys starts empty each time.
  if (::access((folder_ + "/host_ed25519").c_str(), F_OK) != 0)
    replace_host_key();
  write_text(folder_ + "/authorized_keys", "");
}

sshd_server::~sshd_server() { kill_all(); }

// The old files go first because ssh-keygen asks before overwriting, and with /dev/null as input
// nobody can answer.
void sshd_server::replace_host_key() {
  ::unlink((folder_ + "/host_ed25519").c_str());
  ::unlink((folder_ + "/host_ed25519.pub").c_str());
  run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fendrel-test-host", "-f",
               folder_ + "/host_ed25519"});
}

// sshd reads this file at each login, so a key added while it runs counts without a restart.
void sshd_server::authorize(const std::string& public_key_file) {
  write_text(folder_ + "/authorized_keys",
             read_text(folder_ + "/authorized_keys") + read_text(public_key_file));
}

std::string sshd_server::log() const { return read_text(folder_ + "/sshd.log"); }

bool sshd_server::start(const sshd_options& options) {
  kill_all();
  // Debian's sshd wants its privilege separation folder.
  ::mkdir("/run/sshd", 0755);
  const bool password = !options.password_hash.empty();
  std::ostringstream config;
  config << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << folder_ << "/host_ed25519\n"
         << "PidFile none\n"
         << "AuthorizedKeysFile " << folder_ << "/authorized_keys\n"
         << "StrictModes no\n"
         << "PermitRootLogin yes\n"
         << "UsePAM no\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication " << (password ? "yes" : "no") << "\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitEmptyPasswords no\n"
         << "GatewayPorts " << options.gateway_ports << "\n"
         << "AllowTcpForwarding " << options.allow_tcp_forwarding << "\n"
         << "AllowAgentForwarding no\n"
         << "X11Forwarding no\n"
         << "PrintMotd no\n"
         << "LogLevel VERBOSE\n";
  const std::string config_path = folder_ + "/sshd_config";
  write_text(config_path, config.str());
  const std::string log_path = folder_ + "/sshd.log";
  // The log outlives restarts, so only growth in this count proves the new process listens: after
  // one earlier start it is 1 and has to reach 2. The closing period keeps port 222 from matching
  // 2222.
  const std::size_t listened_before =
      count_of(log(), "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".");

  if (password) {
    // sshd checks passwords against /etc/shadow; a private mount namespace
    // shows it a one-line file instead, and nothing else on the machine changes.
    const std::string shadow = folder_ + "/shadow";
    write_text(shadow, user_name() + ":" + options.password_hash + ":19000:0:99999:7:::\n");
    // The "sh" after the script becomes $0, so the shadow file is $1, sshd $2 and the
    // configuration $3. unshare and the shell's exec both replace the running program, so pid_
    // ends up being sshd itself.
    pid_ = spawn({"unshare", "-m", "sh", "-c",
                  "mount --bind \"$1\" /etc/shadow && exec \"$2\" -D -e -f \"$3\"", "sh", shadow,
                  kSshd, config_path},
                 log_path);
  } else {
    // -D keeps sshd in the foreground so pid_ stays its pid, and -e sends its messages to standard
    // error, hence to the log.
    pid_ = spawn({kSshd, "-D", "-e", "-f", config_path}, log_path);
  }
  if (pid_ < 0)
    return false;
  // Its own word that it listens, not just a connection, which a stranger
  // that took the port in the meantime would also accept.
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
  // 200 rounds of 50 ms allow about 10 seconds of sleeping. After a timeout pid_ stays set, so
  // kill_all can still end the process.
  for (int i = 0; i < 200; ++i) {
    // An early exit, for instance over a rejected configuration, is reaped here; pid_ is reset so
    // kill_all cannot signal a pid the system has reused.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (count_of(log(), listening) > listened_before && accepts_connections(port_))
      return true;
    ::usleep(50000);
  }
  return false;
}

// Descendants are collected while the parent lives, because orphans get a new parent and could no
// longer be traced to pid_. Calling this again, or before any start, does nothing.
void sshd_server::kill_all() {
  if (pid_ <= 0)
    return;
  // Session processes first: they hold the tunnels, and outlive a killed parent.
  for (pid_t child : descendants(pid_))
    ::kill(child, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

silent_listener::silent_listener(bool close_at_once) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen");
  port_ = ntohs(address.sin_port);
  if (!close_at_once)
    return; // the kernel completes connections; nobody ever answers them
  // Started last, once fd_ and port_ are set, since the thread uses the object through this.
  closer_ = std::thread([this] {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop see done_ even when no client comes, so the destructor's
      // join returns soon.
      if (::poll(&p, 1, 100) <= 0)
        continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0)
        ::close(client);
    }
  });
}

// The descriptor is closed only after the join; otherwise the thread could poll a closed or reused
// number.
silent_listener::~silent_listener() {
  done_ = true;
  if (closer_.joinable())
    closer_.join();
  ::close(fd_);
}

} // namespace sshtest
