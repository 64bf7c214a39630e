// A share behind a password, on a real server on loopback: the 401 answer,
// the unchanged bytes behind the right password, and the slowed guesses.
#include "live_server.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using fendrel_test::raw_client;
using fendrel_test::response;
using fendrel_test::split;

std::string basic(const std::string& user_and_password) {
  std::string out(sodium_base64_encoded_len(user_and_password.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&out[0], out.size(), reinterpret_cast<const unsigned char*>(user_and_password.data()),
                    user_and_password.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back(); // the terminating zero
  return "Authorization: Basic " + out + "\r\n";
}

std::string request(const std::string& line, const std::string& authorization) {
  return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n";
}

response answer(raw_client& client) {
  const std::string raw = client.read();
  return split(raw, client.closed());
}

void expect_password_needed(const response& r, bool with_body, const std::string& what) {
  const std::string head =
      "HTTP/1.1 401 Unauthorized\r\n"
      "WWW-Authenticate: Basic realm=\"Fendrel\", charset=\"UTF-8\"\r\n"
      "Connection: close\r\n"
      "Content-Type: text/html;charset=utf-8\r\n"
      "Content-Length: ";
  EXPECT_EQ(r.head.compare(0, head.size(), head), 0) << what << "\n" << r.head;
  EXPECT_TRUE(r.complete) << what;
  const std::string length = r.head.substr(std::min(head.size(), r.head.size()));
  if (!with_body) {
    EXPECT_EQ(r.body, "") << what;
    return;
  }
  EXPECT_EQ(length, std::to_string(r.body.size())) << what;
  EXPECT_NE(r.body.find("需要"), std::string::npos) << what << ": " << r.body;
  EXPECT_NE(r.body.find("密码"), std::string::npos) << what << ": " << r.body;
}

class SharePasswordTest : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    write_file("a.txt", "hello");
    write_file("sub/b.bin", std::string(20000, 'b'));
  }

  void configure_handler(http::server2::file_server& h) override { h.set_share_password(password); }

  // A fresh server over the same folder with another password.
  void restart(const std::string& new_password, int threads) {
    if (server) {
      server->stop();
      loop.join();
      server.reset();
    }
    password = new_password;
    start_server(threads, 0, std::chrono::seconds(30));
  }

  std::string send(const std::string& bytes) {
    raw_client client(port);
    client.send(bytes);
    return client.read();
  }

  const std::string right = "pa:ss 密码";
  std::string password;
};

TEST_F(SharePasswordTest, EveryKindOfAnswerNeedsThePasswordAndKeepsItsBytesBehindIt) {
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"listing page", "GET /"},
      {"folder page", "GET /sub"},
      {"file", "GET /a.txt"},
      {"larger file", "GET /sub/b.bin"},
      {"embedded resource", "GET /_internal_/icons/txt.gif"},
      {"missing file", "GET /nope.txt"},
      {"405", "POST /a.txt"},
      {"HEAD", "HEAD /a.txt"},
  };
  restart("", 2);
  std::vector<std::string> unprotected;
  for (const auto& c : cases)
    unprotected.push_back(send(request(c.line, "")));

  restart(right, 2);
  int users = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const bool with_body = std::string(c.line).rfind("HEAD", 0) != 0;
    const std::string wrong[] = {"", basic("u:pa:ss"), basic("pa:ss 密码"), "Authorization: Bearer x\r\n"};
    // Each refusal below is the first failure since the last success: no
    // wait. A user name not seen before makes the right password compared
    // again, which starts over.
    for (const std::string& authorization : wrong) {
      raw_client client(port);
      client.send(request(c.line, authorization));
      expect_password_needed(answer(client), with_body, std::string(c.name) + " " + authorization);
      const std::string user = "any" + std::to_string(++users);
      EXPECT_EQ(send(request(c.line, basic(user + ":" + right))), unprotected[i]) << c.name;
    }
    EXPECT_EQ(send(request(c.line, basic(":" + right))), unprotected[i]) << c.name << ", no user name";
  }
}

void expect_too_many(const response& r, const std::string& what) {
  EXPECT_EQ(r.head.rfind("HTTP/1.1 429 Too Many Requests\r\nRetry-After: ", 0), 0u) << what << "\n" << r.head;
  EXPECT_TRUE(r.complete) << what;
}

// The wait comes before the comparison: one guess at a time waits for its
// turn, the others meanwhile are turned away uncompared (the right password
// too), and a visitor who is in already is never slowed.
TEST_F(SharePasswordTest, GuessesWaitForTheirTurnOneAtATimeAndTheOthersAreTurnedAway) {
  // One handler thread: a guess waiting for its turn must not hold it.
  restart(right, 1);
  const std::string wrong = request("GET /a.txt", basic("guess:nope"));
  const std::string known = request("GET /a.txt", basic("me:" + right));
  const std::string fresh = request("GET /a.txt", basic("you:" + right));
  EXPECT_EQ(split(send(known), true).body, "hello");

  // Four failures, the last two after turns of 0.5 s and 1 s: the next turn
  // is 2 s after the fourth.
  for (int i = 0; i < 4; ++i)
    expect_password_needed(split(send(wrong), true), true, "guess " + std::to_string(i));
  raw_client waiting(port);
  waiting.send(wrong);
  // 20 more guesses and the right password at once: none is compared.
  std::vector<std::unique_ptr<raw_client>> burst;
  for (int i = 0; i < 21; ++i) {
    burst.push_back(std::make_unique<raw_client>(port));
    burst.back()->send(i == 10 ? fresh : wrong);
  }
  for (std::size_t i = 0; i < burst.size(); ++i)
    expect_too_many(answer(*burst[i]), i == 10 ? "the right password" : "guess");
  const response in = split(send(known), true);
  EXPECT_NE(in.head.find("200 OK"), std::string::npos) << in.head;
  EXPECT_EQ(in.body, "hello");
  expect_password_needed(split(send(request("GET /a.txt", "")), true), true, "no credentials");
  EXPECT_EQ(waiting.read(std::string::npos, std::chrono::milliseconds(1)), "")
      << "the waiting guess was answered before its turn";
  expect_password_needed(answer(waiting), true, "the waiting guess");

  // The right password takes the next turn like a guess: answered only then.
  raw_client right_one(port);
  right_one.send(fresh);
  EXPECT_EQ(split(send(known), true).body, "hello");
  EXPECT_EQ(right_one.read(std::string::npos, std::chrono::milliseconds(1)), "")
      << "the right password was answered before its turn";
  EXPECT_EQ(answer(right_one).body, "hello");
}

// The pace is per visitor address: an address guessing in a loop keeps
// neither the owner nor another visitor's first guess waiting.
TEST_F(SharePasswordTest, AnotherAddressIsComparedAtOnceWhileOneGuesses) {
  restart(right, 1);
  const std::string wrong = request("GET /a.txt", basic("guess:nope"));
  const auto ask = [&](const char* from, const std::string& bytes) {
    raw_client client(port, 0, from);
    client.send(bytes);
    return answer(client);
  };
  for (int i = 0; i < 4; ++i)
    expect_password_needed(ask("127.0.0.2", wrong), true, "guess " + std::to_string(i));
  raw_client waiting(port, 0, "127.0.0.2");
  waiting.send(wrong);
  expect_too_many(ask("127.0.0.2", request("GET /a.txt", basic("me:" + right))), "the guesser's right password");

  const response owner = ask("127.0.0.3", request("GET /a.txt", basic("owner:" + right)));
  EXPECT_NE(owner.head.find("200 OK"), std::string::npos) << owner.head;
  EXPECT_EQ(owner.body, "hello");
  expect_password_needed(ask("127.0.0.4", wrong), true, "another address's first guess");
  EXPECT_EQ(waiting.read(std::string::npos, std::chrono::milliseconds(1)), "")
      << "the waiting guess was answered before its turn";
  expect_password_needed(answer(waiting), true, "the waiting guess");
}

} // namespace
