// fendrel-serve as a black box: start it, ask it for files, stop it with a signal.
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

// One fendrel-serve process with its standard error read through a pipe.
class serve_process {
public:
  explicit serve_process(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string program = FENDREL_BINARY_DIR "/apps/fendrel-serve";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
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
  std::smatch wait_for(const std::regex& pattern, std::chrono::milliseconds timeout = 10s) {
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
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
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

private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buffer_;
  std::string line_;
};

class ServeProgram : public ::testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / fs::unique_path("fendrel-serve-test-%%%%-%%%%");
    fs::create_directories(folder);
    std::ofstream((folder / "a.txt").string()) << "hello";
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
};

const std::regex kListening("sharing (.*) on 127\\.0\\.0\\.1:([0-9]+)");

TEST_F(ServeProgram, ServesTheFolderAndStopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    serve_process serve({"--address", "127.0.0.1", "--port", "0", "--threads", "2", folder.string()});
    const auto match = serve.wait_for(kListening);
    ASSERT_FALSE(match.empty());
    const auto port = static_cast<unsigned short>(std::stoi(match[2].str()));
    EXPECT_EQ(fendrel_test::get(port, "/a.txt").body, "hello");
    EXPECT_NE(fendrel_test::get(port, "/").body.find("a.txt"), std::string::npos);
    serve.signal(signal);
    EXPECT_EQ(serve.wait_exit(), 0) << signal;
  }
}

TEST_F(ServeProgram, TakenPortAndBadArgumentsEndWithAnError) {
  serve_process first({"--address", "127.0.0.1", "--port", "0", folder.string()});
  const auto match = first.wait_for(kListening);
  ASSERT_FALSE(match.empty());

  serve_process second({"--address", "127.0.0.1", "--port", match[2].str(), folder.string()});
  EXPECT_FALSE(second.wait_for(std::regex("Error listening on provided port\\.")).empty());
  EXPECT_EQ(second.wait_exit(), 1);

  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"}, {"--threads", "0"}, {"--bogus"}, {(folder / "a.txt").string()}};
  for (const auto& args : bad) {
    serve_process wrong(args);
    EXPECT_EQ(wrong.wait_exit(), 2) << args[0];
  }
}

} // namespace
