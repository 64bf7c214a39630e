// The SSH tunnel's reading of the account text, the parameter text and
// tunnel.json, and the pacing of its restarts.
#include "plugins/ssh_tunnel/backoff.h"
#include "plugins/ssh_tunnel/tunnel_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

using namespace fendrel_tunnel;

TEST(TunnelSettings, AccountTextsAreSplitOrRefused) {
  struct {
    const char* text;
    bool ok;
    const char* user;
    const char* host;
    int port;
  } cases[] = {
      {"alice@example.com", true, "alice", "example.com", 22},
      {"alice@example.com:2222", true, "alice", "example.com", 2222},
      {"root@127.0.0.1:65535", true, "root", "127.0.0.1", 65535},
      {"bob@[::1]:2200", true, "bob", "::1", 2200},
      {"bob@[2001:db8::7]", true, "bob", "2001:db8::7", 22},
      {"a@b@vps.example.org", true, "a@b", "vps.example.org", 22},
      {"", false, "", "", 0},
      {"alice", false, "", "", 0},
      {"@example.com", false, "", "", 0},
      {"alice@", false, "", "", 0},
      {"alice@example.com:", false, "", "", 0},
      {"alice@example.com:0", false, "", "", 0},
      {"alice@example.com:65536", false, "", "", 0},
      {"alice@example.com:22x", false, "", "", 0},
      {"alice@::1", false, "", "", 0},
      {"alice@[::1", false, "", "", 0},
      {"alice@[::1]x", false, "", "", 0},
      {"al ice@example.com", false, "", "", 0},
      {"alice@exa mple.com", false, "", "", 0},
      {"alice@-oProxyCommand=x", false, "", "", 0},
      {"alice@host/path", false, "", "", 0},
      {"alice@host\n", false, "", "", 0},
  };
  for (const auto& c : cases) {
    const auto account = parse_account(c.text);
    ASSERT_EQ(account.has_value(), c.ok) << c.text;
    if (!c.ok)
      continue;
    EXPECT_EQ(account->user, c.user) << c.text;
    EXPECT_EQ(account->host, c.host) << c.text;
    EXPECT_EQ(account->port, c.port) << c.text;
  }
}

TEST(TunnelSettings, LocalPortComesFromThePairNamedPort) {
  EXPECT_EQ(parameter_value("ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=7788", "port"),
            "7788");
  // Order of the pairs and of the numbers does not matter; the name does.
  EXPECT_EQ(parameter_value("ps[3].v=81&ps[1].n=portal&ps[1].v=9&ps[3].n=port", "port"), "81");
  EXPECT_EQ(parameter_value("ps[0].n=partner&ps[0].v=fendrel", "port"), std::nullopt);
  EXPECT_EQ(parameter_value("ps[1].n=port", "port"), std::nullopt);
  EXPECT_EQ(parameter_value("", "port"), std::nullopt);
  EXPECT_EQ(parse_port("7788"), 7788);
  EXPECT_EQ(parse_port(""), 0);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65536"), 0);
  EXPECT_EQ(parse_port("-1"), 0);
  EXPECT_EQ(parse_port("80 "), 0);
}

TEST(TunnelSettings, TunnelJsonTakesTheKnownKeysAndRefusesTheRest) {
  struct {
    const char* text;
    bool ok;
    const char* public_host;
    int remote_port;
    const char* bind_address;
  } cases[] = {
      {"{}", true, "", 0, ""},
      {" {\n \"public_host\": \"share.example.com\",\n \"remote_port\": 8080,\n"
       " \"bind_address\": \"0.0.0.0\"\n}\n",
       true, "share.example.com", 8080, "0.0.0.0"},
      {R"({"public_host":"\u0031\u0032\u0037.0.0.2"})", true, "127.0.0.2", 0, ""},
      {R"({"bind_address":"*","remote_port":0})", true, "", 0, "*"},
      {R"({"public_host":"::1"})", true, "::1", 0, ""},
      {"", false, "", 0, ""},
      {"[]", false, "", 0, ""},
      {R"({"public_host":"a.example"} x)", false, "", 0, ""},
      {R"({"public_host":"a.example",})", false, "", 0, ""},
      {R"({"public_host":"a.example" "remote_port":1})", false, "", 0, ""},
      {R"({"remote-port":80})", false, "", 0, ""},
      {R"({"remote_port":"80"})", false, "", 0, ""},
      {R"({"remote_port":65536})", false, "", 0, ""},
      {R"({"remote_port":-1})", false, "", 0, ""},
      {R"({"remote_port":80.5})", false, "", 0, ""},
      {R"({"remote_port":080})", false, "", 0, ""},
      {R"({"public_host":5})", false, "", 0, ""},
      {R"({"public_host":"evil.example/x?"})", false, "", 0, ""},
      {R"({"public_host":"a b"})", false, "", 0, ""},
      {R"({"public_host":"a","public_host":"b"})", false, "", 0, ""},
      {R"({"public_host":"unterminated)", false, "", 0, ""},
      {R"({"public_host":"\ud800"})", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    tunnel_options options;
    std::string error;
    ASSERT_EQ(parse_tunnel_options(c.text, options, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(options.public_host, c.public_host) << c.text;
    EXPECT_EQ(options.remote_port, c.remote_port) << c.text;
    EXPECT_EQ(options.bind_address, c.bind_address) << c.text;
  }
}

TEST(TunnelSettings, DataFolderFollowsXdgThenHome) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(data_folder(), "/data/xdg/Fendrel");
  ::setenv("XDG_DATA_HOME", "relative/xdg", 1);
  EXPECT_EQ(data_folder(), "/home/someone/.local/share/Fendrel");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(data_folder(), "/home/someone/.local/share/Fendrel");
  EXPECT_EQ(home_folder(), "/home/someone");
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("example.com"), "example.com");
}

TEST(TunnelSettings, PublicUrlMustBeAnAbsoluteHttpOrHttpsAddress) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"public_url": "https://share.example.com/"})", true},
      {R"({"public_url": "https://share.example.com:8443/files/?a=1#top"})", true},
      {R"({"public_url": "http://[2001:db8::1]:8080/"})", true},
      {R"({"public_url": "https://share.example.com"})", true},
      {R"({"public_url": ""})", true},
      {R"({"public_url": "ftp://share.example.com/"})", false},
      {R"({"public_url": "share.example.com"})", false},
      {R"({"public_url": "https://"})", false},
      {R"({"public_url": "https:///path"})", false},
      {R"({"public_url": "https://a b/"})", false},
      {R"({"public_url": "https://user@evil.example/"})", false},
      {R"({"public_url": "https://x.example:0/"})", false},
      {R"({"public_url": "https://x.example:/"})", false},
      {R"({"public_url": "https://x.example/\"><script>"})", false},
      {R"x({"public_url": "javascript:alert(1)"})x", false},
      {R"({"public_url": 5})", false},
  };
  for (const auto& c : cases) {
    tunnel_options options;
    std::string error;
    EXPECT_EQ(parse_tunnel_options(c.text, options, error), c.ok) << c.text;
  }
  tunnel_options options;
  std::string error;
  ASSERT_TRUE(parse_tunnel_options(R"({"public_url": "https://share.example.com/f/"})", options, error));
  EXPECT_EQ(options.public_url, "https://share.example.com/f/");
}

namespace {
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point fake_clock() { return fake_now; }
} // namespace

TEST(TunnelPacing, PausesDoubleToThirtySecondsAndOnlyARunUpAMinuteResetsThem) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  restart_pacing pacing(&fake_clock);
  const auto pauses = [&](int n) {
    std::vector<long> seen;
    for (int i = 0; i < n; ++i)
      seen.push_back(static_cast<long>(pacing.take_pause().count()));
    return seen;
  };
  EXPECT_EQ(pauses(7), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  // Runs that drop within the minute change nothing.
  pacing.forward_up();
  fake_now += 59s;
  pacing.run_ended();
  EXPECT_EQ(pauses(1), std::vector<long>{30000});
  // A run that never forwarded is no run that stayed up, however long it took.
  fake_now += 10min;
  pacing.run_ended();
  EXPECT_EQ(pauses(1), std::vector<long>{30000});

  // Up a whole minute: from the start again.
  pacing.forward_up();
  fake_now += 60s;
  pacing.run_ended();
  EXPECT_EQ(pauses(3), (std::vector<long>{1000, 2000, 4000}));
  // The minute counts from the forward, not from an earlier one.
  pacing.forward_up();
  fake_now += 30s;
  pacing.run_ended();
  pacing.forward_up();
  fake_now += 30s;
  pacing.run_ended();
  EXPECT_EQ(pauses(1), std::vector<long>{8000});
}
