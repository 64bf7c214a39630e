// fendrel-serve --external with default settings, in a network namespace of
// its own that has nothing but loopback, traced with strace: the user's own
// SSH server is the only peer, and no name is ever looked up.
#include "sshd_server.h"

#include "tests/net/private_network.h"
#include "tests/server/test_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using fendrel_test::eventually;
using nettest::bring_loopback_up;
using nettest::kNamespaceChild;

namespace {

// The direct children of `pid`.
std::vector<pid_t> children(pid_t pid) {
  // The kernel lists the children as numbers separated by spaces. A process that is already gone
  // leaves the file unreadable and the result empty.
  std::vector<pid_t> found;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;)
    found.push_back(child);
  return found;
}

// Lines of the trace that reach beyond loopback or look a name up.
std::vector<std::string> outside_contacts(const std::string& trace) {
  std::vector<std::string> bad;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // The comma keeps AF_INET6 from matching as AF_INET.
    const bool inet = line.find("sa_family=AF_INET,") != std::string::npos;
    const bool inet6 = line.find("sa_family=AF_INET6") != std::string::npos;
    const bool local = line.find("sa_family=AF_UNIX") != std::string::npos;
    if ((inet && line.find("inet_addr(\"127.") == std::string::npos) ||
        (inet6 && line.find("\"::1\"") == std::string::npos) ||
        (local && (line.find("nscd") != std::string::npos ||
                   line.find("resolve") != std::string::npos)) ||
        line.find("htons(53)") != std::string::npos)
      bad.push_back(line);
  }
  return bad;
}

class NoServiceContact : public ::testing::Test {
protected:
  // The folder is empty when the test was skipped before making one. The outer and the inner run
  // each remove their own.
  void TearDown() override {
    if (!folder.empty())
      sshtest::run_program({"rm", "-rf", folder});
  }
  std::string folder;
};

TEST_F(NoServiceContact, DefaultExternalStartTalksOnlyToTheOwnSshServer) {
  // One test body serves both runs: without the variable it checks the tools and starts itself
  // again, with it the real test below runs.
  if (!std::getenv(kNamespaceChild)) {
    // The test runs again inside a private network namespace.
    if (sshtest::run_program({"strace", "-V"}) != 0)
      GTEST_SKIP() << "strace is not installed";
    if (sshtest::run_program({"unshare", "-n", "true"}) != 0)
      GTEST_SKIP() << "no private network namespace can be made here (unshare -n failed)";
    char self[PATH_MAX] = {0};
    // readlink writes no terminating null, so the zeroed array and the size less one provide it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    char pattern[] = "/tmp/fendrel-netns-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    ::setenv(kNamespaceChild, "1", 1);
    // The variable is set just around this call, so the child takes the other branch and does not
    // start a further copy.
    const int status = sshtest::run_program(
        {"unshare", "-n", self, "--gtest_filter=NoServiceContact.*"}, folder + "/log");
    ::unsetenv(kNamespaceChild);
    EXPECT_EQ(status, 0) << sshtest::read_text(folder + "/log");
    // The outer run stops here; its result is the child's exit status, with the child's log as the
    // message.
    return;
  }

  ASSERT_TRUE(bring_loopback_up());
  char pattern[] = "/tmp/fendrel-netns-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  folder = pattern;
  // The folders are made in the order listed, so home exists before .ssh is made inside it.
  const std::string home = folder + "/home", xdg = folder + "/xdg", share = folder + "/share";
  for (const std::string& d : {home, home + "/.ssh", xdg, share})
    ::mkdir(d.c_str(), 0700);
  sshtest::write_text(share + "/a.txt", "shared", 0644);
  const std::string key = home + "/.ssh/id_ed25519";
  ASSERT_EQ(sshtest::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  // The key is authorized before the server starts, so the first login can already use it.
  sshtest::sshd_server sshd(folder + "/sshd", sshtest::free_port());
  sshd.authorize(key + ".pub");
  ASSERT_TRUE(sshd.start()) << sshd.log();

  // Default settings: no settings file at all.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ::unsetenv("SSH_AUTH_SOCK");
  // strace follows child processes (-f), so connections made by programs that fendrel-serve starts
  // are traced too. The three calls are ones that can carry a destination address.
  const std::string trace = folder + "/trace", out = folder + "/out";
  const std::string account = sshtest::user_name() + "@127.0.0.1:" + std::to_string(sshd.port());
  const pid_t strace = sshtest::start_program(
      {"strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", trace, FENDREL_SERVE,
       "--external", "--account", account, "--address", "127.0.0.1", "--port", "0", share},
      out);
  ASSERT_GT(strace, 0);
  // Kept and checked later, so that a failed start still goes through the shutdown below.
  const bool external = eventually(
      [&] { return sshtest::read_text(out).find("external: http://") != std::string::npos; }, 60s);
  // fendrel-serve ends by its own signal; strace ends with it.
  for (const pid_t serve : children(strace))
    ::kill(serve, SIGTERM);
  int status = 0;
  // Waiting for strace to exit matters: the trace file is complete only then. After 20 seconds it
  // is ended by force.
  if (!eventually([&] { return ::waitpid(strace, &status, WNOHANG) == strace; }, 20s))
    sshtest::end_program(strace);

  EXPECT_TRUE(external) << sshtest::read_text(out) << sshd.log();
  const std::string traced = sshtest::read_text(trace);
  // An empty trace would have no outside contacts and pass for the wrong reason, so at least one
  // connect must be there.
  ASSERT_NE(traced.find("connect("), std::string::npos) << "nothing traced:\n" << traced;
  // The SSH server was reached.
  EXPECT_NE(traced.find("htons(" + std::to_string(sshd.port()) + ")"), std::string::npos) << traced;
  // The account gives the host as a number, so even the SSH connection needs no lookup.
  const auto bad = outside_contacts(traced);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

} // namespace
