// The file server against hostile and careless clients: odd bytes, early hang-ups, unread input.
#include "server/server.h"

#include "common/Logger.h"
#include "live_server.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using fendrel_test::eventually;
using fendrel_test::raw_client;

namespace {

// Letters follow from the position, so a lost, repeated or shifted stretch shows up in a
// comparison. The step of 7 runs through all 26 letters, and the i / 4096 term moves the sequence
// on by one letter per 4 KiB. Index 0 gives 'a', 1 gives 'h', and 4096 gives 28673 % 26 = 21,
// which is 'v' where the plain step would give 'u'. The text therefore repeats only after 26 *
// 4096 = 106496 bytes, not after 26.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  while (times-- > 0)
    out += text;
  return out;
}

// SetUp leaves the server unstarted, so that a test can first write its files and choose its
// limits. A test must call start() before it connects or calls expect_alive().
class HostileClients : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    write_file("a.txt", "hello");
  }

  // `send_buffer` > 0 keeps little of a response in the kernel.
  void start(int send_buffer = 0, std::chrono::milliseconds write_timeout = 30s) {
    start_server(2, send_buffer, write_timeout);
  }

  // The server still serves a plain request in full.
  void expect_alive() {
    // Uses a connection of its own and relies on the a.txt from SetUp. r.complete also demands
    // that the server closed the connection, not just that the five bytes came.
    const auto r = fendrel_test::get(port, "/a.txt");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "hello") << r.head;
  }
};

// Input left unread when the server closes makes the kernel answer with a
// reset, which throws away the end of the response still waiting to go out.
TEST_F(HostileClients, InputAfterTheHeadDoesNotCutTheResponseShort) {
  // Must be well above the 64 KiB sending buffer and the 4 KiB receive buffer, so that the server
  // is still writing when the extra input reaches it.
  const std::size_t size = 1024 * 1024;
  const std::size_t writes = 1; // the body leaves from its file in one write
  const std::string bytes = pattern(size);
  write_file("big.bin", bytes);
  start(64 * 1024);
  const struct {
    const char* name;
    std::string head;
    std::string more; // sent once the response has begun
  } cases[] = {
      {"announced body", "GET /big.bin HTTP/1.1\r\nContent-Length: 30000\r\n\r\n" + std::string(30000, 'b'), ""},
      {"second request", "GET /big.bin HTTP/1.1\r\n\r\n", "GET /a.txt HTTP/1.1\r\n\r\n"},
      {"stray line end", "GET /big.bin HTTP/1.1\r\n\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    // The counter runs on across the cases, so each case compares against its own starting value.
    const std::size_t before = server->writes_completed();
    raw_client client(port, 4096);
    client.send(c.head);
    std::string raw = client.read(1000);
    // Proves that the response is under way before more input is sent. An early close or a timeout
    // would give fewer than 1000 bytes.
    ASSERT_EQ(raw.size(), 1000u) << c.name;
    if (!c.more.empty())
      client.send(c.more);
    // Leave the last 32 KiB in the kernel until the server has written it all.
    const std::size_t head = raw.find("\r\n\r\n") + 4;
    // Counts from the start of the response, head included, and takes off what was already read.
    // Of the 1048576 body bytes, 1015808 are read by now and 32768 stay behind, little enough for
    // the socket buffers to hold.
    raw += client.read(head + size - 32 * 1024 - raw.size());
    // Once the write has completed, the server has nothing left to send and turns to closing.
    // Reading on before this point would empty the buffers early, and a reset would find no
    // waiting bytes to destroy.
    ASSERT_TRUE(eventually([&] { return server->writes_completed() - before == writes; })) << c.name;
    raw += client.read();
    const auto r = fendrel_test::split(raw, client.closed());
    EXPECT_TRUE(r.complete) << c.name;
    EXPECT_EQ(r.body.size(), size) << c.name;
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of a megabyte each.
    EXPECT_TRUE(r.body == bytes) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

TEST_F(HostileClients, ClientThatNeverClosesIsDroppedAfterItsAnswer) {
  // The second argument is the write time limit, and it is what must end this connection, since
  // the client never closes its side.
  start(0, 300ms);
  raw_client client(port);
  // Announces 1000000 body bytes but sends 16, so the server can only answer by not waiting for
  // the rest.
  client.send("GET /a.txt HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nsome of the body");
  const std::string raw = client.read(std::string::npos, 10s);
  // The flag passed to split() does not matter here, because only the body is looked at. The close
  // itself is checked on the client in the next step.
  EXPECT_EQ(fendrel_test::split(raw, true).body, "hello");
  EXPECT_TRUE(client.closed()); // the end of the answer is seen at once
  // Input keeps coming, but the connection ends at the time limit.
  EXPECT_TRUE(eventually([&] {
    // The input goes out again at each poll, about every 2 ms. Once the server's end is gone a
    // send may throw, and that must not end the polling, because the connection count is what
    // decides.
    try {
      client.send("more");
    } catch (const std::runtime_error&) {
      // reset by the server's end
    }
    return server->open_connections() == 0;
  }));
  expect_alive();
}

// Opening a device or a FIFO can have effects of its own, and such a file
// can never be served anyway.
TEST_F(HostileClients, FilesThatAreNotRegularAreNeverOpened) {
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, fs::path(root) / "link-to-fifo");
  // Non-blocking, because the passing case has no event to read and a blocking read would then
  // hang the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must stand before the server starts and is asked for the FIFO. It follows the file
  // and not the name, so an open through the symlink is reported as well.
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  start();
  for (const char* target : {"/fifo", "/link-to-fifo"}) {
    const auto r = fendrel_test::get(port, target);
    EXPECT_EQ(r.body.size(), 39u) << target; // the error page
  }
  char events[4096];
  // With no event queued the read fails and gives -1. A single recorded open would make it return
  // a positive byte count.
  EXPECT_LT(::read(watch, events, sizeof(events)), 0);
  ::close(watch);
  expect_alive();
}

// These are compared as prefixes. The error page also comes with status 200, so the content type
// is what tells a served a.txt from a refusal.
const char kOk[] = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain";
const char kErrorPage[] = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8";
const char kBad[] = "HTTP/1.1 400 Bad Request";
const char kNotSupported[] = "HTTP/1.1 405 Not Supported";

TEST_F(HostileClients, OddRequestsGetAnAnswerAndNothingOutsideTheFolder) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts. Several targets below try to climb to it.
  std::ofstream((base / "secret.txt").string()) << "secret";
  write_file("docs/d.txt", "doc");
  start();
  const struct {
    const char* name;
    // A std::string and not a char pointer, because one request holds a NUL byte that would end a
    // C string early.
    std::string request;
    // The longest accepted length, 18446744073709551615, is 2^64 - 1, while the refused one has 23
    // digits. The path of 3000 "a/" pieces is 6000 bytes: past Linux's 4096-byte path limit, yet
    // short enough to stay under the 8 KiB bound on a head, so it is the file lookup that has to
    // cope with it.
    const char* head; // how the answer begins
  } cases[] = {
      {"no version", "GET /a.txt\r\n\r\n", kBad},
      {"HTTP/0.9", "GET /a.txt\r\n", kBad},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kBad},
      {"HTTP/2.0", "GET /a.txt HTTP/2.0\r\n\r\n", kBad},
      {"bare line feeds", "GET /a.txt HTTP/1.1\nHost: x\n\n", kBad},
      {"NUL in a header", std::string("GET /a.txt HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", kBad},
      {"blank before the head", "\r\nGET /a.txt HTTP/1.1\r\n\r\n", kBad},
      {"two lengths", "GET /a.txt HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kBad},
      {"length past 64 bits", "GET /a.txt HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", kBad},
      {"chunked and length", "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", kBad},
      {"2000 headers", "GET /a.txt HTTP/1.1\r\n" + repeat("X: y\r\n", 2000) + "\r\n", kBad},
      {"folded header", "GET /a.txt HTTP/1.1\r\nX: a\r\n b\r\n\r\n", kOk},
      {"HTTP/1.0", "GET /a.txt HTTP/1.0\r\n\r\n", kOk},
      {"largest length", "GET /a.txt HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", kOk},
      {"absurd chunk", "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", kOk},
      {"expect continue", "GET /a.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", kOk},
      {"asterisk", "GET * HTTP/1.1\r\n\r\n", kErrorPage},
      {"asterisk options", "OPTIONS * HTTP/1.1\r\n\r\n", kNotSupported},
      {"absolute form", "GET http://127.0.0.1/a.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"connect", "CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n", kNotSupported},
      {"lone percent", "GET /% HTTP/1.1\r\n\r\n", kErrorPage},
      {"short escape", "GET /%4 HTTP/1.1\r\n\r\n", kErrorPage},
      {"escape of non-digits", "GET /%zz HTTP/1.1\r\n\r\n", kErrorPage},
      {"escaped NUL", "GET /%00 HTTP/1.1\r\n\r\n", kErrorPage},
      {"escaped NUL after a name", "GET /a.txt%00 HTTP/1.1\r\n\r\n", kErrorPage},
      {"lower-case escaped dots", "GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"doubly escaped dots", "GET /%252e%252e/secret.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"escaped slashes", "GET /docs/%2e%2e%2f%2e%2e%2fsecret.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"backslashes", "GET /..\\secret.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"up from internal", "GET /_internal_/../a.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"up from internal, escaped", "GET /_internal_/%2e%2e/%2e%2e/secret.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"up from external", "GET /_external_/..%2f..%2fsecret.txt HTTP/1.1\r\n\r\n", kErrorPage},
      {"name past the system's limit", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", kErrorPage},
      {"path past the system's limit", "GET /" + repeat("a/", 3000) + " HTTP/1.1\r\n\r\n", kErrorPage},
  };
  for (const auto& c : cases) {
    raw_client client(port);
    client.send(c.request);
    // Some requests never complete their head, such as the one with a single line end. Closing the
    // sending side tells the server that nothing more will come, so it need not wait for its time
    // limit.
    client.finish_sending();
    const std::string raw = client.read(std::string::npos, 10s);
    EXPECT_TRUE(client.closed()) << c.name;
    // An empty or shorter answer compares unequal, so a silent close fails here, unlike in the
    // test with random edits.
    EXPECT_EQ(raw.compare(0, std::strlen(c.head), c.head), 0) << c.name << ": " << raw.substr(0, 80);
    // Searches the head as well as the body, so an answer that merely repeated the requested name
    // would fail too.
    EXPECT_EQ(raw.find("secret"), std::string::npos) << c.name;
  }
  expect_alive();
}

// Random edits of valid requests, the same ones every run: every one gets an
// answer or a plain close (a Host edited into another name gets 421), and
// the server goes on serving.
TEST_F(HostileClients, MutatedRequestsNeverStopTheServer) {
  write_file("docs/d.txt", "doc");
  start();
  const std::string seeds[] = {
      "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "HEAD /docs/ HTTP/1.0\r\n\r\n",
      "GET /docs/d.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      "GET /_internal_/icons/folder.gif HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /%2e%2e/x HTTP/1.1\r\n\r\n",
  };
  const std::string pieces[] = {"%",   "%0", "%00", "%2e", "%2f",      "..", "/",  "\\", "\r\n", "\n",
                                "\r",  std::string(1, '\0'), " ", "\t", ":",  "HTTP/1.1", "\xff",
                                "Content-Length: 99999999999999\r\n", "Transfer-Encoding: chunked\r\n",
                                "?",   "#",  "*",   "+",   "%zz"};
  // A fixed seed makes the case number printed by a failing assertion enough to find the same
  // request again.
  std::mt19937 random(20261215);
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  for (int i = 0; i < 2000; ++i) {
    std::string request = seeds[below(std::size(seeds))];
    for (std::size_t edits = 1 + below(6); edits > 0; --edits) {
      // May equal the size, which means the end of the string. Insert, erase and substr all accept
      // that position, where erase removes nothing and substr gives an empty string.
      const std::size_t at = below(request.size() + 1);
      switch (below(5)) {
      case 0:
        if (!request.empty())
          request[below(request.size())] = static_cast<char>(random());
        break;
      case 1:
        request.insert(at, pieces[below(std::size(pieces))]);
        break;
      case 2:
        request.erase(at, 1 + below(8));
        break;
      case 3:
        // Up to 49 copies of up to 40 bytes add at most 1960 bytes per edit, so several such edits
        // can push a head past 8 KiB. Near the end the piece grows as it is copied: with 3 bytes
        // left and a length of 10, the insertions add 3, then 6, then 10 bytes.
        for (std::size_t copies = below(50), length = 1 + below(40); copies > 0; --copies)
          request.insert(at, request.substr(at, length));
        break;
      default:
        for (std::size_t n = 1 + below(10); n > 0; --n)
          request.insert(request.begin() + static_cast<long>(below(request.size() + 1)),
                         static_cast<char>(random()));
      }
    }
    raw_client client(port);
    client.send(request);
    client.finish_sending();
    const std::string raw = client.read(std::string::npos, 10s);
    ASSERT_TRUE(client.closed()) << i << ": " << request;
    // The numbers are the lengths of the prefixes and must change with them. The \r after "200 OK"
    // and after the 421 phrase makes sure the status line ends there.
    const bool answered = raw.empty() || raw.compare(0, 16, "HTTP/1.1 200 OK\r") == 0 ||
                          raw.compare(0, 24, kBad) == 0 || raw.compare(0, 26, kNotSupported) == 0 ||
                          raw.compare(0, 33, "HTTP/1.1 421 Misdirected Request\r") == 0;
    ASSERT_TRUE(answered) << i << ": " << raw.substr(0, 80);
  }
  expect_alive();
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

// Every point a client can leave at: the server lets go of the connection
// and keeps serving.
TEST_F(HostileClients, ClientsLeavingAtAnyPointAreLetGo) {
  const std::size_t size = 1024 * 1024;
  write_file("big.bin", pattern(size));
  // A small sending buffer keeps the server in the middle of its write when the client leaves.
  start(8192);
  const std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
  const struct {
    const char* name;
    std::size_t sent;     // bytes of the request sent
    std::size_t received; // bytes of the answer read before leaving
    bool reset;
  } cases[] = {
      {"nothing sent", 0, 0, false},       {"nothing sent, reset", 0, 0, true},
      {"half a head", 10, 0, false},       {"half a head, reset", 10, 0, true},
      {"whole head, reset", request.size(), 0, true},
      {"answer begun", request.size(), 50, false},
      {"answer begun, reset", request.size(), 50, true},
      {"mid-body", request.size(), size / 2, false},
      {"mid-body, reset", request.size(), size / 2, true},
      {"one byte short, reset", request.size(), size + 80, true},
  };
  for (const auto& c : cases) {
    raw_client client(port, 4096);
    if (c.sent > 0)
      client.send(request.substr(0, c.sent));
    if (c.received > 0) {
      // The exact count proves that the client leaves at the intended point. An answer that ended
      // earlier would come back shorter.
      ASSERT_EQ(client.read(c.received).size(), c.received) << c.name;
    }
    if (c.reset)
      client.reset();
    else
      client.close();
  }
  // Checked once after all the cases, so a single connection that was not let go keeps the count
  // above zero.
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  expect_alive();

  // A client that ends its sending side after the head still gets it all.
  raw_client client(port);
  client.send(request);
  // The server now reads an end of input while it still has a megabyte to send, and must not take
  // that for a client that has left.
  client.finish_sending();
  const std::string raw = client.read();
  const auto r = fendrel_test::split(raw, client.closed());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), size);
}

// A name from the network must not start log lines of its own.
TEST_F(HostileClients, LineBreaksInATargetCannotForgeLogLines) {
  const fs::path log = base / "server.log";
  // The format holds the message alone, so a broken-off piece would start its own line and be
  // found at column 0. Writing is synchronous and flushed, so the file can be read back right
  // after the request.
  std::ofstream((base / "bstlog.ini").string())
      << "[Core]\nFilter=\"%Severity% >= 1\"\n[Sinks.File]\nDestination=TextFile\nFileName=\""
      << log.string() << "\"\nFormat=\"%Message%\"\nAsynchronous=false\nAutoFlush=true\n";
  Logger::initInstance(base.string(), "FendrelShare", false);
  start();
  // %0A and %0D stand for LF and CR. Written out raw, the target would spread over three lines,
  // two of them starting with FORGED.
  EXPECT_EQ(fendrel_test::get(port, "/x%0AFORGED%0D%0AFORGED").body.size(), 39u);
  Logger::flush();
  std::ifstream in(log.string());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("FORGED", 0), std::string::npos) << line;
  }
  // Exactly one also rules out an empty log, with which the loop above would pass without having
  // checked anything.
  EXPECT_EQ(lines, 1);
}

} // namespace
