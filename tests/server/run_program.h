// A short-lived helper program (curl, an encoder) run to its end without a shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace fendrel_test {

struct program_result {
  std::string out; // what it wrote to standard output
  int status = -1; // its exit status; -1 when it did not start or did not exit
};

// Runs `argv` (argv[0] looked up on PATH) with its standard input and error
// left to the test's, and waits for it.
inline program_result run_program(std::vector<std::string> argv) {
  program_result result;
  std::vector<char*> raw;
  for (auto& a : argv)
    raw.push_back(&a[0]);
  raw.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.out = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char chunk[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], chunk, sizeof(chunk))) > 0)
    result.out.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  return result;
}

} // namespace fendrel_test
