// fendrel-serve --external with the SSH tunnel plugin the build puts beside
// it, against a private sshd on loopback: the whole path a headless user takes.
#include "sshd_server.h"

#include "../server/test_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const char kPassword[] = "tunnel-pass-1";
const char kPasswordHash[] =
    "$6$fendrelsalt$pt681nmyTx9vmlt9zWZyZv34K9.TuXW8.kZBfdkO9pgpscuNYo1WVKqhRDGTNAbCUxVZeou5bns29K"
    "51YDzLt.";
const char kHello[] = "hello from the headless share";

using fendrel_test::eventually;

// Another program on the loopback address at the share's port: it answers
// every connection with its own word and counts them.
class decoy_server {
public:
  explicit decoy_server(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("the decoy cannot listen");
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
          continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
          continue;
        ++visits;
        char buffer[4096];
        ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ndecoy";
        ::send(client, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~decoy_server() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::atomic<int> visits{0};

private:
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ServeOverSsh : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/fendrel-ssh-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    home = folder + "/home";
    xdg = folder + "/xdg";
    share = folder + "/share";
    for (const std::string& d : {home, home + "/.ssh", xdg, xdg + "/Fendrel", share})
      ::mkdir(d.c_str(), 0700);
    sshtest::write_text(share + "/hello.txt", kHello, 0644);
    // No plugin in the data folder, and a tunnel service that is not there:
    // the plugin beside the program is the one that runs.
    const unsigned short dead = sshtest::free_port();
    sshtest::write_text(xdg + "/Fendrel/FendrelShare.dat",
                        "{\"tunvio_url\": \"http://127.0.0.1:" + std::to_string(dead) + "\"}");
    sshd = std::make_unique<sshtest::sshd_server>(folder + "/sshd", sshtest::free_port());
    local_port = sshtest::free_port();
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    sshd.reset();
    sshtest::run_program({"rm", "-rf", folder});
  }

  void start_serve(const std::string& password, const std::string& address = "127.0.0.1",
                   const std::string& share_password = "") {
    const std::string account =
        sshtest::user_name() + "@127.0.0.1:" + std::to_string(sshd->port());
    std::vector<std::string> args = {FENDREL_SERVE, "--external", "--account", account,
                                     "--address", address, "--port",
                                     std::to_string(local_port), share};
    std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + xdg, "PATH=/usr/bin:/bin",
                                    "FENDREL_TUNNEL_PASSWORD=" + password};
    if (!share_password.empty())
      env.push_back("FENDREL_SHARE_PASSWORD=" + share_password);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(keep))
        env.push_back(std::string(keep) + "=" + value);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    for (auto& a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(&e[0]);
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, FENDREL_SERVE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  void make_user_key() {
    const std::string key = home + "/.ssh/id_ed25519";
    ASSERT_EQ(sshtest::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
    sshd->authorize(key + ".pub");
  }

  std::string out() const { return sshtest::read_text(folder + "/out"); }
  std::string err() const { return sshtest::read_text(folder + "/err"); }

  // The port of the first "external:" line.
  unsigned short wait_external() {
    std::smatch m;
    std::string text;
    eventually(
        [&] {
          text = out();
          return std::regex_search(text, m, std::regex(R"(external: http://127\.0\.0\.1:(\d+)/\n)"));
        },
        30s);
    if (m.empty())
      return 0;
    return static_cast<unsigned short>(std::stoi(m[1]));
  }

  // SIGTERM ends the program with status 0 in a few seconds.
  void expect_clean_exit() {
    ::kill(pid, SIGTERM);
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    ASSERT_TRUE(ended) << "fendrel-serve did not end after SIGTERM";
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err();
  }

  std::string folder, home, xdg, share;
  std::unique_ptr<sshtest::sshd_server> sshd;
  unsigned short local_port = 0;
  pid_t pid = -1;
};

TEST_F(ServeOverSsh, KeyLoginSharesTheFolderThroughTheServer) {
  const std::string key = home + "/.ssh/id_ed25519";
  ASSERT_EQ(sshtest::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  sshd->authorize(key + ".pub");
  ASSERT_TRUE(sshd->start()) << sshd->log();
  start_serve("");

  const unsigned short forwarded = wait_external();
  ASSERT_NE(forwarded, 0) << out() << err() << sshd->log();
  EXPECT_NE(forwarded, local_port);
  EXPECT_EQ(fendrel_test::get(forwarded, "/hello.txt").body, kHello);
  EXPECT_NE(sshtest::read_text(xdg + "/Fendrel/known_hosts").find("[127.0.0.1]:"), std::string::npos);
  expect_clean_exit();
}

TEST_F(ServeOverSsh, LoopbackOnlyForwardIsReportedOnStandardErrorAndTheTunnelStaysUp) {
  const std::string key = home + "/.ssh/id_ed25519";
  ASSERT_EQ(sshtest::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  sshd->authorize(key + ".pub");
  sshtest::sshd_options options;
  options.gateway_ports = "no";
  ASSERT_TRUE(sshd->start(options)) << sshd->log();
  // The server's "public" address is another loopback address, where a
  // forward bound to 127.0.0.1 only is not reachable.
  sshtest::write_text(xdg + "/Fendrel/tunnel.json", R"({"public_host": "127.0.0.2"})");
  start_serve("");

  std::smatch m;
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        text = out();
        return std::regex_search(text, m, std::regex(R"(external: http://127\.0\.0\.2:(\d+)/\n)"));
      },
      30s))
      << out() << err();
  const unsigned short forwarded = static_cast<unsigned short>(std::stoi(m[1]));
  // Reported as a tunnel step, like every other, and the tunnel stays up.
  EXPECT_TRUE(eventually(
      [&] { return std::regex_search(err(), std::regex("proxy 7 0 [^\n]*GatewayPorts clientspecified")); },
      30s))
      << err();
  EXPECT_EQ(fendrel_test::get(forwarded, "/hello.txt").body, kHello);
  expect_clean_exit();
}

TEST_F(ServeOverSsh, PasswordLoginAndAWrongPasswordThatLeavesTheLocalShareRunning) {
  if (::getuid() != 0)
    GTEST_SKIP() << "password logins need a private /etc/shadow, which needs root";
  sshtest::sshd_options options;
  options.password_hash = kPasswordHash;
  ASSERT_TRUE(sshd->start(options)) << sshd->log();

  start_serve(kPassword);
  const unsigned short forwarded = wait_external();
  ASSERT_NE(forwarded, 0) << out() << err() << sshd->log();
  EXPECT_EQ(fendrel_test::get(forwarded, "/hello.txt").body, kHello);
  expect_clean_exit();
  EXPECT_EQ((out() + err()).find(kPassword), std::string::npos) << "the password was printed";

  start_serve("wrong-password");
  // The lifecycle reports the plugin's positive code and ends the tunnel only.
  ASSERT_TRUE(eventually([&] { return err().find("proxy 7 2 ") != std::string::npos; }, 30s))
      << err();
  EXPECT_EQ(out().find("external:"), std::string::npos);
  EXPECT_EQ(fendrel_test::get(local_port, "/hello.txt").body, kHello);
  EXPECT_EQ((out() + err()).find("wrong-password"), std::string::npos);
  expect_clean_exit();
}

TEST_F(ServeOverSsh, VisitorsReachTheShareOnItsOwnAddressNotAnotherProgramOnLoopback) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  decoy_server decoy(local_port);
  start_serve("", "127.0.0.2");

  const unsigned short forwarded = wait_external();
  ASSERT_NE(forwarded, 0) << out() << err() << sshd->log();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fendrel_test::get(forwarded, "/hello.txt").body, kHello);
  EXPECT_EQ(decoy.visits, 0);
  expect_clean_exit();
}

TEST_F(ServeOverSsh, APublicUrlIsAnnouncedAndAPasswordOverPlainHttpIsPointedOut) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  const std::regex notice("the share password and the files travel readable to "
                          R"(http://127\.0\.0\.1:\d+/: set public_url in tunnel\.json to an https://)");

  // A password and the plain address: said on standard error.
  start_serve("", "127.0.0.1", "share-secret-1");
  ASSERT_NE(wait_external(), 0) << out() << err() << sshd->log();
  EXPECT_TRUE(eventually([&] { return std::regex_search(err(), notice); }, 10s)) << err();
  expect_clean_exit();
  EXPECT_EQ((out() + err()).find("share-secret-1"), std::string::npos);

  // The address of a TLS proxy in front of the forward: announced instead,
  // and nothing to point out.
  sshtest::write_text(xdg + "/Fendrel/tunnel.json",
                      R"({"public_url": "https://share.fendrel.invalid/files/"})");
  start_serve("", "127.0.0.1", "share-secret-1");
  ASSERT_TRUE(eventually(
      [&] { return out().find("external: https://share.fendrel.invalid/files/\n") != std::string::npos; },
      30s))
      << out() << err();
  EXPECT_EQ(out().find("external: http://"), std::string::npos) << out();
  // Visitors of that address name its host, which the share now answers to;
  // another name still gets 421.
  const auto ask = [&](const std::string& host) {
    return fendrel_test::send_request(local_port, "GET /hello.txt HTTP/1.1\r\nHost: " + host +
                                                      "\r\nAuthorization: Basic dTpzaGFyZS1zZWNyZXQtMQ==\r\n\r\n");
  };
  EXPECT_EQ(ask("share.fendrel.invalid").body, kHello);
  EXPECT_EQ(ask("other.fendrel.invalid").head.compare(0, 12, "HTTP/1.1 421"), 0);
  expect_clean_exit();
  EXPECT_EQ(err().find("travel readable"), std::string::npos) << err();

  // No password: nothing to point out either.
  ::unlink((xdg + "/Fendrel/tunnel.json").c_str());
  start_serve("");
  ASSERT_NE(wait_external(), 0) << out() << err();
  expect_clean_exit();
  EXPECT_EQ(err().find("travel readable"), std::string::npos) << err();
}

// Tunnel visitors all reach the share from the plugin, yet each is paced by
// the address it came from: one guessing in a loop holds back nobody else.
TEST_F(ServeOverSsh, EachTunnelVisitorIsPacedByItsOwnAddress) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  start_serve("", "127.0.0.1", "share-secret-2");
  const unsigned short forwarded = wait_external();
  ASSERT_NE(forwarded, 0) << out() << err() << sshd->log();

  const auto ask = [&](const char* from, const std::string& credentials) {
    fendrel_test::raw_client client(forwarded, 0, from);
    client.send("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials +
                "\r\n\r\n");
    return fendrel_test::split(client.read(), client.closed());
  };
  const std::string wrong = "Z3Vlc3M6bm9wZQ==";           // "guess:nope"
  const std::string right = "b3duZXI6c2hhcmUtc2VjcmV0LTI="; // "owner:share-secret-2"
  // Two failures are compared at once, the next ones after 0.5 s and 1 s.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(ask("127.0.0.2", wrong).head.find(" 401 "), std::string::npos) << i;
  fendrel_test::raw_client waiting(forwarded, 0, "127.0.0.2");
  waiting.send("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + wrong + "\r\n\r\n");
  // While its next guess waits for its turn, that address is turned away,
  // even with the right password...
  EXPECT_NE(ask("127.0.0.2", right).head.find(" 429 "), std::string::npos);
  // ...and another address is let in at once.
  const auto owner = ask("127.0.0.3", right);
  EXPECT_NE(owner.head.find(" 200 "), std::string::npos) << owner.head;
  EXPECT_EQ(owner.body, kHello);
  EXPECT_EQ(waiting.read(std::string::npos, 1ms), "") << "the waiting guess was answered before its turn";
  EXPECT_NE(fendrel_test::split(waiting.read(), waiting.closed()).head.find(" 401 "), std::string::npos);
  expect_clean_exit();
}

} // namespace
