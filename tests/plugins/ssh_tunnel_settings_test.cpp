// The SSH tunnel's reading of the account text, the parameter text and tunnel.json.
#include "plugins/ssh_tunnel/tunnel_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
