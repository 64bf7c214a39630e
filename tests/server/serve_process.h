// fendrel-serve as a child process for black-box tests, its standard error read through a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fendrel_test {

// The line fendrel-serve writes once it listens on loopback; [2] is the port.
inline const std::regex kListening("sharing (.*) on 127\\.0\\.0\\.1:([0-9]+)");

// One fendrel-serve process with its standard error read through a pipe.
class serve_process {
public:
  // `wrapper`, when given, runs the program (its first word is the command,
  // strace for one): the process is then the wrapper's.
  explicit serve_process(const std::vector<std::string>& args,
                         const std::vector<std::string>& wrapper = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string program = FENDREL_BINARY_DIR "/apps/fendrel-serve";
    std::vector<char*> argv;
    for (const auto& w : wrapper)
      argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    err_ = pipe_fds[0];
    if (rc != 0)
      throw std::runtime_error("spawn failed");
  }

  ~serve_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until `pattern` matches a line or the time is up.
  std::smatch wait_for(const std::regex& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::smatch match;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t end;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        line_ = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (std::regex_search(line_, match, pattern))
          return match;
      }
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      char chunk[4096];
      const ssize_t n = ::read(err_, chunk, sizeof(chunk));
      if (n <= 0)
        break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return match;
  }

  // Exit status, or -1 when it did not end in time (then it is killed).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(5000);
    }
    return -1;
  }

  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buffer_;
  std::string line_;
};

} // namespace fendrel_test
