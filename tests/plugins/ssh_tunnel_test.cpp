// The built SSH tunnel plugin, loaded with dlopen, against a private OpenSSH
// server on loopback, forwarding to the project's own file server.
#include "scripted_ssh_server.h"
#include "sshd_server.h"
#include "tunnel_plugin.h"

#include "tests/server/live_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sshtest::tunnel_client;

namespace {

// The exit codes of the plugin.
constexpr int kLost = -1;
constexpr int kAccount = 1;
constexpr int kLogin = 2;
constexpr int kHostKey = 3;
constexpr int kForward = 4;
constexpr int kSettings = 5;
constexpr int kParameters = 6;

// crypt(3) SHA-512 hash of kPassword, for the private /etc/shadow.
const char kPassword[] = "tunnel-pass-1";
const char kPasswordHash[] =
    "$6$fendrelsalt$pt681nmyTx9vmlt9zWZyZv34K9.TuXW8.kZBfdkO9pgpscuNYo1WVKqhRDGTNAbCUxVZeou5bns29K"
    "51YDzLt.";

const char kHello[] = "hello through the tunnel";

// A socket to ip:port with a GET already sent; reads are bounded.
class http_exchange {
public:
  http_exchange(const std::string& ip, unsigned short port, const std::string& target,
                int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + ip + "\r\n\r\n";
    connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  }
  ~http_exchange() { ::close(fd_); }

  // Reads until `limit` bytes, the end, or `timeout`.
  void read(std::size_t limit, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (connected_ && !closed_ && raw_.size() < limit &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0)
        closed_ = true;
      else
        raw_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The visitor has said all it will: its side of the connection ends.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  bool closed() const { return closed_; }
  std::string status_line() const { return raw_.substr(0, raw_.find("\r\n")); }
  std::string body() const {
    const std::size_t end = raw_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw_.substr(end + 4);
  }
  std::size_t received() const { return raw_.size(); }

private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string raw_;
};

struct fetched {
  std::string status;
  std::string body;
  bool complete = false;
};

fetched fetch(const std::string& ip, unsigned short port, const std::string& target) {
  http_exchange exchange(ip, port, target);
  exchange.read(std::string::npos, 60s);
  return {exchange.status_line(), exchange.body(), exchange.closed()};
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text)
    n += c == '\n';
  return n;
}

class SshTunnelTest : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    folder = base.string();
    home = folder + "/home";
    xdg = folder + "/xdg";
    data = xdg + "/Fendrel";
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/.ssh").c_str(), 0700);
    ::mkdir(xdg.c_str(), 0700);
    // Nothing of the machine's own SSH set-up may take part.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");

    write_file("hello.txt", kHello);
    big = sshtest::patterned_bytes(6 * 1024 * 1024 + 123);
    write_file("big.bin", big);
    start_server(4, 0, std::chrono::milliseconds(30000));
    sshd = std::make_unique<sshtest::sshd_server>(folder + "/sshd", sshtest::free_port());
    plugin = std::make_unique<sshtest::tunnel_plugin>();
  }

  void TearDown() override {
    client.reset();
    if (agent > 0)
      sshtest::end_program(agent);
    sshd.reset();
    plugin.reset();
    LiveServerTest::TearDown();
  }

  void make_user_key() {
    const std::string key = home + "/.ssh/id_ed25519";
    ASSERT_EQ(sshtest::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                    "fendrel-test-user", "-f", key}),
              0);
    sshd->authorize(key + ".pub");
  }

  std::string account() const {
    return sshtest::user_name() + "@127.0.0.1:" + std::to_string(sshd->port());
  }
  std::string known_hosts() const { return data + "/known_hosts"; }

  void write_tunnel_json(const std::string& text) {
    ::mkdir(data.c_str(), 0700);
    sshtest::write_text(data + "/tunnel.json", text);
  }

  std::unique_ptr<tunnel_client> new_client(const std::string& account_text,
                                            const std::string& password = "") {
    return std::make_unique<tunnel_client>(*plugin, account_text, password, port);
  }

  // Starts `client`, waits for the forward and answers its port.
  unsigned short connect_client(const std::string& password = "") {
    client = new_client(account(), password);
    client->start();
    if (!client->wait_success()) {
      ADD_FAILURE() << "no forward: " << client->last_info() << "\n" << sshd->log();
      return 0;
    }
    std::smatch m;
    const std::string url = client->config("remote.url");
    if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.[12]:(\d+)/)"))) {
      ADD_FAILURE() << "remote.url " << url;
      return 0;
    }
    return static_cast<unsigned short>(std::stoi(m[1]));
  }

  // stop() from this thread; run must return with code 0 soon after.
  void expect_prompt_stop(tunnel_client& c) {
    const auto asked = std::chrono::steady_clock::now();
    c.stop();
    // A second at most in a normal build; the margin is for sanitizer builds.
    ASSERT_TRUE(c.wait_end(3s)) << "run did not return after stop";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(c.result(), 0);
    EXPECT_EQ(c.config("error.code"), "0");
  }

  std::string folder, home, xdg, data;
  std::string big;
  std::unique_ptr<sshtest::sshd_server> sshd;
  std::unique_ptr<sshtest::tunnel_plugin> plugin;
  std::unique_ptr<tunnel_client> client;
  pid_t agent = -1;
};

TEST_F(SshTunnelTest, KeyLoginForwardsTheListingAndManyDownloadsAtOnce) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  // The forward listens on every address of the server, so a second loopback
  // address stands in for the server's public one.
  write_tunnel_json(R"({"public_host": "127.0.0.2"})");
  const unsigned short forwarded = connect_client();
  ASSERT_NE(forwarded, 0);

  // Read from inside the success callback, as the program does.
  EXPECT_EQ(client->log.url_at_success, "http://127.0.0.2:" + std::to_string(forwarded) + "/");
  EXPECT_EQ(client->config("account.username"), account());
  EXPECT_EQ(client->config("account.password"), "");
  EXPECT_EQ(client->config("remote.userRegType"), "1");
  EXPECT_EQ(client->config("account.level"), "0");

  const fetched page = fetch("127.0.0.2", forwarded, "/");
  EXPECT_EQ(page.status, "HTTP/1.1 200 OK");
  EXPECT_NE(page.body.find("hello.txt"), std::string::npos);
  EXPECT_NE(page.body.find("big.bin"), std::string::npos);

  std::vector<fetched> downloads(4);
  std::vector<std::thread> threads;
  for (auto& d : downloads)
    threads.emplace_back([&d, forwarded] { d = fetch("127.0.0.1", forwarded, "/big.bin"); });
  for (auto& t : threads)
    t.join();
  for (const auto& d : downloads) {
    EXPECT_EQ(d.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.body.size(), big.size());
    EXPECT_TRUE(d.body == big) << "download differs";
  }

  // The external address answers, so no GatewayPorts warning.
  EXPECT_TRUE(fendrel_test::eventually([&] { return client->config("remote.reachable") == "1"; }, 15s));
  {
    std::lock_guard<std::mutex> lock(client->log.mutex);
    EXPECT_TRUE(client->log.failures.empty());
  }
  // First contact recorded the host under its port.
  EXPECT_NE(sshtest::read_text(known_hosts()).find("[127.0.0.1]:" + std::to_string(sshd->port())),
            std::string::npos);
  expect_prompt_stop(*client);
}

TEST_F(SshTunnelTest, AgentKeyLogsInToAServerGivenByName) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  // The key lives only in an agent: the files are gone once it holds it.
  const std::string socket = folder + "/agent.sock";
  agent = sshtest::start_program({"ssh-agent", "-D", "-a", socket});
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(fendrel_test::eventually([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10s));
  ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  ASSERT_EQ(sshtest::run_program({"ssh-add", "-q", home + "/.ssh/id_ed25519"}), 0);
  ::unlink((home + "/.ssh/id_ed25519").c_str());
  ::unlink((home + "/.ssh/id_ed25519.pub").c_str());

  // A name instead of an address: looked up, and recorded under that name.
  client = new_client(sshtest::user_name() + "@localhost:" + std::to_string(sshd->port()));
  client->start();
  ASSERT_TRUE(client->wait_success()) << client->last_info() << "\n" << sshd->log();
  std::smatch m;
  const std::string url = client->config("remote.url");
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://localhost:(\d+)/)"))) << url;
  EXPECT_EQ(fetch("127.0.0.1", static_cast<unsigned short>(std::stoi(m[1])), "/hello.txt").body,
            kHello);
  EXPECT_NE(sshtest::read_text(known_hosts()).find("[localhost]:" + std::to_string(sshd->port())),
            std::string::npos);
  expect_prompt_stop(*client);
}

TEST_F(SshTunnelTest, PasswordLoginWorksAndAWrongPasswordEndsTheTunnel) {
  if (::getuid() != 0)
    GTEST_SKIP() << "password logins need a private /etc/shadow, which needs root";
  sshtest::sshd_options options;
  options.password_hash = kPasswordHash;
  ASSERT_TRUE(sshd->start(options)) << sshd->log();

  // No key files at all: the password alone logs in.
  const unsigned short forwarded = connect_client(kPassword);
  ASSERT_NE(forwarded, 0);
  EXPECT_EQ(client->config("account.password"), kPassword);
  EXPECT_EQ(fetch("127.0.0.1", forwarded, "/hello.txt").body, kHello);
  expect_prompt_stop(*client);
  client.reset();

  for (const std::string password : {"not-the-password", ""}) {
    auto c = new_client(account(), password);
    const int code = c->run();
    EXPECT_EQ(code, kLogin) << "password '" << password << "'";
    EXPECT_EQ(c->log.successes, 0);
    EXPECT_EQ(c->log.failures, std::vector<int>{kLogin});
    const std::string message = c->config("error.msg");
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(c->log.failure_infos.at(0), message);
    if (!password.empty()) {
      EXPECT_EQ(message.find(password), std::string::npos) << "the message shows the password";
    }
  }
}

TEST_F(SshTunnelTest, UnknownHostIsRecordedThenAcceptedAndAChangedKeyIsRefused) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  ASSERT_NE(::access(known_hosts().c_str(), F_OK), 0);

  ASSERT_NE(connect_client(), 0u);
  expect_prompt_stop(*client);
  client.reset();
  const std::string recorded = sshtest::read_text(known_hosts());
  const std::string host_key = sshtest::read_text(folder + "/sshd/host_ed25519.pub");
  // "ssh-ed25519 BASE64 comment": the key's blob is in the recorded line.
  const std::string blob = host_key.substr(12, host_key.find(' ', 12) - 12);
  ASSERT_FALSE(blob.empty());
  EXPECT_NE(recorded.find(blob), std::string::npos) << recorded;
  EXPECT_EQ(count_lines(recorded), 1u);

  // Known now: accepted, and not recorded twice.
  ASSERT_NE(connect_client(), 0u);
  expect_prompt_stop(*client);
  client.reset();
  EXPECT_EQ(sshtest::read_text(known_hosts()), recorded);

  // Same address, another key: refused for good, and the record stays.
  sshd->replace_host_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  auto c = new_client(account());
  EXPECT_EQ(c->run(), kHostKey);
  EXPECT_EQ(c->log.successes, 0);
  EXPECT_EQ(c->log.failures, std::vector<int>{kHostKey});
  EXPECT_NE(c->config("error.msg").find(known_hosts()), std::string::npos) << c->config("error.msg");
  EXPECT_EQ(sshtest::read_text(known_hosts()), recorded);
}

TEST_F(SshTunnelTest, ServerGoneMidTransferEndsWithMinusOneAndTheNextRunWorks) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  const unsigned short forwarded = connect_client();
  ASSERT_NE(forwarded, 0);

  // A slow reader keeps the download in flight.
  http_exchange slow("127.0.0.1", forwarded, "/big.bin", 16384);
  slow.read(64 * 1024, 20s);
  ASSERT_GE(slow.received(), 64u * 1024);
  sshd->kill_all();

  ASSERT_TRUE(client->wait_end(20s)) << "run did not notice the server was gone";
  EXPECT_EQ(client->result(), kLost);
  EXPECT_EQ(client->config("error.code"), "-1");
  EXPECT_TRUE(client->wait_failure_code(kLost, 1s));
  EXPECT_LT(slow.received(), big.size());

  // The program pauses on the old client before making a new one: a second
  // for the first pause of a process, then twice as long; a stop ends a pause.
  const auto timed_sleep = [&] {
    const auto paused = std::chrono::steady_clock::now();
    client->sleep();
    return std::chrono::steady_clock::now() - paused;
  };
  EXPECT_GE(timed_sleep(), 900ms);
  EXPECT_GE(timed_sleep(), 1900ms);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    client->stop();
  });
  EXPECT_LT(timed_sleep(), 3s); // would have been 4 s
  stopper.join();
  client.reset();

  ASSERT_TRUE(sshd->start()) << sshd->log();
  const unsigned short again = connect_client();
  ASSERT_NE(again, 0);
  const fetched whole = fetch("127.0.0.1", again, "/big.bin");
  EXPECT_TRUE(whole.body == big) << "download after the restart differs";
}

TEST_F(SshTunnelTest, StopEndsTheRunPromptlyFromEveryState) {
  {
    // Before run: run returns at once without connecting.
    sshtest::silent_listener mute(false);
    auto c = new_client(sshtest::user_name() + "@127.0.0.1:" + std::to_string(mute.port()));
    c->stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c->run(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(c->log.failures.empty());
  }
  {
    // A server that never sends its greeting.
    sshtest::silent_listener mute(false);
    auto c = new_client(sshtest::user_name() + "@127.0.0.1:" + std::to_string(mute.port()));
    c->start();
    EXPECT_FALSE(c->wait_end(500ms));
    expect_prompt_stop(*c);
    EXPECT_TRUE(c->log.failures.empty());
  }

  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  // Connected and idle.
  ASSERT_NE(connect_client(), 0u);
  expect_prompt_stop(*client);
  client.reset();

  // In the middle of a download.
  const unsigned short forwarded = connect_client();
  ASSERT_NE(forwarded, 0);
  http_exchange slow("127.0.0.1", forwarded, "/big.bin", 16384);
  slow.read(64 * 1024, 20s);
  ASSERT_GE(slow.received(), 64u * 1024);
  expect_prompt_stop(*client);
  {
    std::lock_guard<std::mutex> lock(client->log.mutex);
    EXPECT_TRUE(client->log.failures.empty());
  }
}

TEST_F(SshTunnelTest, UnreachableServersRestartAndSettingFaultsEndTheTunnel) {
  const std::string user = sshtest::user_name();
  sshtest::silent_listener hangs_up(true);
  const std::string refused = user + "@127.0.0.1:" + std::to_string(sshtest::free_port());
  struct {
    const char* name;
    std::string account;
    std::string tunnel_json; // empty: no file
    bool with_port;
    int code;
  } cases[] = {
      {"connection refused", refused, "", true, kLost},
      {"closed during the greeting",
       user + "@127.0.0.1:" + std::to_string(hangs_up.port()), "", true, kLost},
      {"no account", "", "", true, kAccount},
      {"no host", "alice", "", true, kAccount},
      {"port out of range", "alice@127.0.0.1:70000", "", true, kAccount},
      {"blank in the name", "al ice@127.0.0.1", "", true, kAccount},
      {"tunnel.json value of the wrong type", refused, R"({"public_host": 5})", true, kSettings},
      {"tunnel.json unknown key", refused, R"({"remote-port": 8080})", true, kSettings},
      {"no local port", refused, "", false, kParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((data + "/tunnel.json").c_str());
    if (!c.tunnel_json.empty())
      write_tunnel_json(c.tunnel_json);
    tunnel_client t(*plugin, c.account, "", c.with_port ? port : 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.run(), c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(t.config("error.code"), std::to_string(c.code));
    const std::string message = t.config("error.msg");
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(t.log.failures, std::vector<int>{c.code});
    ASSERT_EQ(t.log.failure_infos.size(), 1u);
    EXPECT_EQ(t.log.failure_infos[0], message);
    EXPECT_EQ(t.last_info(), message);
    EXPECT_EQ(t.log.successes, 0);
  }
}

TEST_F(SshTunnelTest, ForwardRefusedByTheServerEndsTheTunnel) {
  make_user_key();
  sshtest::sshd_options options;
  options.allow_tcp_forwarding = "no";
  ASSERT_TRUE(sshd->start(options)) << sshd->log();
  auto c = new_client(account());
  EXPECT_EQ(c->run(), kForward);
  EXPECT_EQ(c->log.successes, 0);
  EXPECT_EQ(c->log.failures, std::vector<int>{kForward});
  EXPECT_NE(c->config("error.msg").find("AllowTcpForwarding"), std::string::npos);
}

TEST_F(SshTunnelTest, LoopbackOnlyForwardWarnsAboutGatewayPortsAndStaysUp) {
  make_user_key();
  sshtest::sshd_options options;
  options.gateway_ports = "no"; // OpenSSH's default: the forward binds the server's loopback
  ASSERT_TRUE(sshd->start(options)) << sshd->log();
  const unsigned short wanted = sshtest::free_port();
  write_tunnel_json(R"({"public_host": "127.0.0.2", "remote_port": )" + std::to_string(wanted) + "}");

  const unsigned short forwarded = connect_client();
  ASSERT_EQ(forwarded, wanted);
  EXPECT_EQ(client->config("remote.url"), "http://127.0.0.2:" + std::to_string(wanted) + "/");

  // The check of the external address fails: a notice with code 0.
  ASSERT_TRUE(client->wait_failure_code(0, 20s));
  {
    std::lock_guard<std::mutex> lock(client->log.mutex);
    EXPECT_EQ(client->log.failures, std::vector<int>{0});
    EXPECT_NE(client->log.failure_infos.at(0).find("GatewayPorts clientspecified"), std::string::npos);
  }
  EXPECT_EQ(client->config("remote.reachable"), "0");
  // And the tunnel is still there on the server's loopback.
  EXPECT_FALSE(client->wait_end(0ms));
  EXPECT_EQ(fetch("127.0.0.1", wanted, "/hello.txt").body, kHello);
  expect_prompt_stop(*client);
}

} // namespace

TEST_F(SshTunnelTest, AVisitorThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  const unsigned short forwarded = connect_client();
  ASSERT_NE(forwarded, 0);
  http_exchange visitor("127.0.0.1", forwarded, "/big.bin");
  visitor.finish_sending();
  visitor.read(std::string::npos, 60s);
  EXPECT_TRUE(visitor.closed());
  EXPECT_EQ(visitor.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(visitor.body().size(), big.size());
  EXPECT_TRUE(visitor.body() == big) << "the answer differs";
  expect_prompt_stop(*client);
}

TEST_F(SshTunnelTest, TheUsersSshConfigChangesNothing) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  // Every name the plugin could look up is sent elsewhere, through a proxy
  // command that would leave a mark, with other keys and another known_hosts.
  const std::string mark = folder + "/proxy-command-ran";
  sshtest::write_text(home + "/.ssh/config",
                      "Host 127.0.0.1 localhost *\n"
                      "  Hostname 127.0.0.9\n"
                      "  Port 1\n"
                      "  User nobody-" + sshtest::user_name() + "\n"
                      "  ProxyCommand /bin/sh -c 'touch " + mark + "; exec nc 127.0.0.1 1'\n"
                      "  UserKnownHostsFile " + folder + "/other_known_hosts\n"
                      "  IdentityFile " + folder + "/no_such_key\n"
                      "  HostKeyAlgorithms ssh-rsa\n");
  const unsigned short forwarded = connect_client();
  ASSERT_NE(forwarded, 0);
  EXPECT_EQ(fetch("127.0.0.1", forwarded, "/hello.txt").body, kHello);
  expect_prompt_stop(*client);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the proxy command ran";
  EXPECT_NE(::access((folder + "/other_known_hosts").c_str(), F_OK), 0);
  // Recorded under the name and port of the account, in our own file.
  EXPECT_EQ(sshtest::read_text(known_hosts()).rfind("[127.0.0.1]:" + std::to_string(sshd->port()) + " ", 0),
            0u)
      << sshtest::read_text(known_hosts());
  EXPECT_NE(sshd->log().find("Accepted publickey for " + sshtest::user_name()), std::string::npos)
      << sshd->log();
}

TEST_F(SshTunnelTest, AKnownHostsFileThatCannotBeReadRefusesTheLogin) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  // The right record, where the plugin cannot read it.
  const std::string host_key = sshtest::read_text(folder + "/sshd/host_ed25519.pub");
  const std::string record = "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + host_key;
  struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a folder in its place", [&] { ::mkdir(known_hosts().c_str(), 0700); }},
      // Write only: libssh would take it for no file and add to it.
      {"no read permission", [&] { sshtest::write_text(known_hosts(), record, 0200); }},
      {"the data folder is a file",
       [&] {
         sshtest::run_program({"rm", "-rf", data});
         sshtest::write_text(data, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sshtest::run_program({"rm", "-rf", data});
    ::mkdir(data.c_str(), 0700);
    c.make();
    if (std::string(c.name) == "no read permission" && ::access(known_hosts().c_str(), R_OK) == 0)
      continue; // root reads it all the same
    auto attempt = new_client(account());
    EXPECT_EQ(attempt->run(), kHostKey);
    EXPECT_EQ(attempt->log.successes, 0);
    EXPECT_EQ(attempt->log.failures, std::vector<int>{kHostKey});
    EXPECT_EQ(sshd->log().find("Accepted publickey"), std::string::npos) << "it logged in unchecked";
  }
  sshtest::run_program({"rm", "-rf", data});
}

TEST_F(SshTunnelTest, ALoginCutShortByTheServerIsALostConnectionNotARefusal) {
  make_user_key();
  sshtest::scripted_ssh_server server(folder + "/scripted", sshtest::scripted_ssh_server::script::drop_at_login);
  auto c = new_client(sshtest::user_name() + "@127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(c->run(), kLost) << c->config("error.msg") << " " << server.failure();
  EXPECT_EQ(c->config("error.code"), "-1");
  EXPECT_EQ(c->log.failures, std::vector<int>{kLost});
  EXPECT_EQ(c->log.successes, 0);
  // The key exchange was done: the host had been recorded.
  EXPECT_NE(sshtest::read_text(known_hosts()).find("[127.0.0.1]:" + std::to_string(server.port())),
            std::string::npos);
}

TEST_F(SshTunnelTest, ChannelsOfOtherTypesAreRefusedAndForwardedOnesStillServed) {
  sshtest::scripted_ssh_server server(folder + "/scripted",
                                      sshtest::scripted_ssh_server::script::open_other_channels,
                                      "/hello.txt");
  client = new_client(sshtest::user_name() + "@127.0.0.1:" + std::to_string(server.port()));
  client->start();
  ASSERT_TRUE(client->wait_success()) << client->last_info() << " " << server.failure();
  ASSERT_TRUE(server.wait_done(60s)) << server.failure();
  EXPECT_EQ(server.failure(), "");
  const auto answers = server.answers();
  for (const char* type : {"session", "x11", "auth-agent"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(answers.count(type), 1u);
    EXPECT_EQ(answers.at(type), (std::map<std::string, int>{{"refused", 100}}));
  }
  EXPECT_EQ(answers.at("forwarded-tcpip"), (std::map<std::string, int>{{"accepted", 1}}));
  const std::string answer = server.forwarded_answer();
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), kHello);
  EXPECT_FALSE(client->wait_end(0ms)) << "the tunnel ended: " << client->last_info();
  expect_prompt_stop(*client);
}

TEST_F(SshTunnelTest, APublicUrlIsTheAddressGivenAndTheCheckStillFetchesTheForwardedPort) {
  make_user_key();
  ASSERT_TRUE(sshd->start()) << sshd->log();
  // Never fetched: the name cannot be looked up at all.
  write_tunnel_json(R"({"public_url": "https://share.fendrel.invalid/files/"})");
  client = new_client(account());
  client->start();
  ASSERT_TRUE(client->wait_success()) << client->last_info() << "\n" << sshd->log();
  EXPECT_EQ(client->log.url_at_success, "https://share.fendrel.invalid/files/");
  EXPECT_EQ(client->config("remote.url"), "https://share.fendrel.invalid/files/");
  EXPECT_TRUE(fendrel_test::eventually([&] { return client->config("remote.reachable") == "1"; }, 15s))
      << client->last_info();
  {
    std::lock_guard<std::mutex> lock(client->log.mutex);
    EXPECT_TRUE(client->log.failures.empty());
  }
  expect_prompt_stop(*client);
}
