// The loopback listener for tunnel connections: each must open with the
// PROXY header the tunnel plugin writes, whose visitor address then paces
// password guesses; the ordinary listener never takes such a header.
#include "plugins/ssh_tunnel/proxy_header.h"

#include "live_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using fendrel_test::raw_client;
using fendrel_test::response;
using fendrel_test::split;
using fendrel_tunnel::proxy_header;

const char kGet[] = "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";

response answer(raw_client& client) {
  const std::string raw = client.read();
  return split(raw, client.closed());
}

class ProxiedListener : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    write_file("a.txt", "hello");
  }
  void configure_handler(http::server2::file_server& h) override { h.set_share_password(password); }
  void configure_options(http::server2::server_options& o) override { o.proxied_listener(true); }

  response send_to(unsigned short to, const std::string& bytes, bool byte_by_byte = false) {
    raw_client client(to);
    if (!byte_by_byte) {
      client.send(bytes);
    } else {
      for (char c : bytes)
        client.send(std::string(1, c));
    }
    return answer(client);
  }

  std::string password;
};

TEST_F(ProxiedListener, ConnectionsMustOpenWithTheHeaderAndOnlyThere) {
  start_server(2, 0, std::chrono::seconds(30));
  const unsigned short proxied = server->proxied_port();
  ASSERT_NE(proxied, 0);
  ASSERT_NE(proxied, port);
  const std::string request = std::string(kGet) + "\r\n";
  const std::string v2_tail = proxy_header("198.51.100.7", 5555).substr(12);
  struct {
    const char* name;
    std::string bytes;
    bool byte_by_byte;
    bool served;
  } cases[] = {
      {"an IPv4 visitor", proxy_header("198.51.100.7", 5555) + request, false, true},
      {"an IPv6 visitor", proxy_header("2001:db8::7", 443) + request, false, true},
      {"a visitor the plugin cannot name", proxy_header("not an address", 1) + request, false, true},
      {"the header a byte at a time", proxy_header("198.51.100.7", 5555) + request, true, true},
      {"no header", request, false, false},
      {"the text form of the header", "PROXY TCP4 198.51.100.7 127.0.0.1 5555 80\r\n" + request, false, false},
      {"another version", std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x31" + v2_tail.substr(1) + request,
       false, false},
      {"a header cut short", proxy_header("198.51.100.7", 5555).substr(0, 20), false, false},
  };
  for (const auto& c : cases) {
    const response r = send_to(proxied, c.bytes, c.byte_by_byte);
    if (c.served) {
      EXPECT_NE(r.head.find("200 OK"), std::string::npos) << c.name << "\n" << r.head;
      EXPECT_EQ(r.body, "hello") << c.name;
    } else {
      EXPECT_EQ(r.head, "") << c.name << ": answered";
      EXPECT_TRUE(r.complete) << c.name << ": left open";
    }
  }
  // The ordinary listener takes the header for what it is: not HTTP.
  const response plain = send_to(port, proxy_header("198.51.100.7", 5555) + request);
  EXPECT_EQ(plain.head.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << plain.head;
  EXPECT_EQ(send_to(port, request).body, "hello");
}

TEST_F(ProxiedListener, TheVisitorAddressInTheHeaderPacesGuesses) {
  password = "right one";
  start_server(1, 0, std::chrono::seconds(30));
  const unsigned short proxied = server->proxied_port();
  const std::string wrong = std::string(kGet) + "Authorization: Basic Z3Vlc3M6bm9wZQ==\r\n\r\n";
  // "owner:right one"
  const std::string right = std::string(kGet) + "Authorization: Basic b3duZXI6cmlnaHQgb25l\r\n\r\n";
  const std::string attacker = proxy_header("203.0.113.9", 40000);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(send_to(proxied, attacker + wrong).head.find(" 401 "), std::string::npos) << i;
  raw_client waiting(proxied);
  waiting.send(attacker + wrong);
  // The same visitor from another port is the same address; held back.
  EXPECT_NE(send_to(proxied, proxy_header("203.0.113.9", 40001) + right).head.find(" 429 "), std::string::npos);
  // Connections without a named visitor, from the plugin or from this
  // machine's ordinary port, are paced as loopback: not held back either.
  EXPECT_NE(send_to(port, wrong).head.find(" 401 "), std::string::npos);
  const response owner = send_to(proxied, proxy_header("198.51.100.20", 40000) + right);
  EXPECT_NE(owner.head.find("200 OK"), std::string::npos) << owner.head;
  EXPECT_EQ(owner.body, "hello");
  EXPECT_EQ(waiting.read(std::string::npos, std::chrono::milliseconds(1)), "")
      << "the waiting guess was answered before its turn";
  EXPECT_NE(answer(waiting).head.find(" 401 "), std::string::npos);
}

} // namespace
