// The HTTP layer on loopback: head and body order, 400s, time limits, connection bound, listener.
#include "server/httpd/async_server.h"

#include "test_client.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using fendrel_test::eventually;
using fendrel_test::raw_client;

namespace {

// The atomic member makes this type impossible to copy, so the server works on the fixture's own
// object and the tests can read calls from it. The counter is atomic because pool threads can run
// the handler at the same time. on_request has no lock and must be set before the server starts;
// calling it empty would throw.
struct test_handler {
  std::function<void(const httpd::request&, httpd::connection_ptr)> on_request;
  std::atomic<int> calls{0};
  void operator()(const httpd::request& request, httpd::connection_ptr connection) {
    ++calls;
    on_request(request, std::move(connection));
  }
};

// A test sets handler.on_request, calls start(), and talks to the server through port. TearDown
// then stops the server. Handlers run on the pool, while run() has a thread of its own, whose id
// the tests compare with the thread that completion callbacks see.
class HttpLayer : public ::testing::Test {
protected:
  void start(const std::function<void(httpd::listener_options&)>& tune = {}) {
    httpd::server_options<test_handler> options(handler);
    // Port 0 lets the system pick a free port, so test runs do not collide. Two pool threads are
    // enough for one handler to block while another goes on.
    options.address("127.0.0.1").port("0").thread_pool(std::make_shared<httpd::thread_pool>(2));
    // Runs after the defaults, so a test can override them, and before the server is built from
    // the options.
    if (tune)
      tune(options);
    server = std::make_unique<httpd::async_server<test_handler>>(options);
    // The id is stored before run() begins, and so before any connection can be served.
    loop = std::thread([this] {
      network_thread = std::this_thread::get_id();
      server->run();
    });
    // Waits for the real port number, since "0" was asked for. Zero means that no listener came up
    // in time.
    port = server->wait_until_listening(10s);
    ASSERT_NE(port, 0);
  }

  // Starts with a small sending buffer, asks for / through a small receive
  // window and lets the socket fill up before reading: the answer is a 200
  // with `expected` as its body.
  void expect_slow_reader_gets(const std::string& expected) {
    // About 8 KiB on the sending side and 4 KiB on the receiving side fill up during the pause, so
    // the server has to stop partway through a write and resume it later.
    start([](httpd::listener_options& o) { o.sending_buffer_size(8192); });
    raw_client client(port, 4096);
    client.send("GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    const std::string raw = client.read();
    const auto r = fendrel_test::split(raw, client.closed());
    EXPECT_TRUE(r.complete);
    // Compares the whole head, so a handler used with this helper must set status 200 and no
    // headers.
    EXPECT_EQ(r.head, "HTTP/1.1 200 OK");
    // The size is checked first and fatally. The contents are then compared without printing them,
    // since they run to megabytes.
    ASSERT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected) << "bytes differ";
  }

  // The order matters: stop() makes run() return, join() waits for that, and only then may the
  // server be destroyed. A test that never started a server, such as a skipped one, has nothing to
  // stop.
  void TearDown() override {
    if (!server)
      return;
    server->stop();
    loop.join();
    server.reset();
  }

  // Declared before the server, and therefore destroyed after it.
  test_handler handler;
  std::unique_ptr<httpd::async_server<test_handler>> server;
  std::thread loop;
  std::thread::id network_thread;
  unsigned short port = 0;
};

TEST_F(HttpLayer, HeadPrecedesBodyAndKeepsHeaderOrderAndWriteOrder) {
  // Static, so the bytes stay valid after the handler has returned, while the write may still be
  // waiting its turn.
  static const char tail[] = " world";
  // The handler, the completion callback and the test body run on three different threads, and the
  // two ids pass between them under this lock.
  std::mutex mutex;
  std::thread::id handler_thread, completion_thread;
  handler.on_request = [&](const httpd::request& request, httpd::connection_ptr connection) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      handler_thread = std::this_thread::get_id();
    }
    EXPECT_EQ(request.method, "GET");
    // The target reaches the handler as sent, with its escape and its query still in place.
    EXPECT_EQ(request.destination, "/x%20y?q=1");
    // X-B stands before X-A on purpose: a server that sorted its headers would fail the comparison
    // of the head.
    const httpd::response_header headers[] = {
        {"Connection", "close"}, {"Content-Type", "text/plain"}, {"X-B", "2"}, {"X-A", "1"}};
    connection->set_status(200);
    connection->set_headers(headers);
    // Writes issued back to back go out in order, each after the one before.
    connection->write(std::string("hel"));
    connection->write("lo", 2);
    // sizeof counts the closing NUL, 7 bytes in all, so one is taken off. The callback holds a
    // copy of the connection pointer, which keeps the connection alive until the callback has run.
    connection->write(tail, sizeof(tail) - 1, [&, connection](const boost::system::error_code& ec) {
      EXPECT_FALSE(ec);
      std::lock_guard<std::mutex> lock(mutex);
      completion_thread = std::this_thread::get_id();
    });
  };
  start();
  const auto r = fendrel_test::get(port, "/x%20y?q=1");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nX-B: 2\r\nX-A: 1");
  EXPECT_EQ(r.body, "hello world");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(handler_thread, network_thread);
  EXPECT_EQ(completion_thread, network_thread);
}

TEST_F(HttpLayer, HeadAloneGoesOutWhenTheLastOwnerLetsGo) {
  // Nothing is written here. The handler's own pointer goes away when it returns, and that alone
  // has to send the head.
  handler.on_request = [](const httpd::request& request, httpd::connection_ptr connection) {
    connection->set_status(request.destination == "/405" ? 405 : 200);
    const httpd::response_header headers[] = {{"Connection", "close"}};
    connection->set_headers(headers);
  };
  start();
  const struct {
    const char* target;
    const char* head;
  } cases[] = {
      {"/200", "HTTP/1.1 200 OK\r\nConnection: close"},
      {"/405", "HTTP/1.1 405 Not Supported\r\nConnection: close"},
  };
  for (const auto& c : cases) {
    const auto r = fendrel_test::get(port, c.target);
    EXPECT_TRUE(r.complete) << c.target;
    EXPECT_EQ(r.head, c.head) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

TEST_F(HttpLayer, LineBreaksInHeaderTextNeverAddALineToTheHead) {
  handler.on_request = [](const httpd::request&, httpd::connection_ptr connection) {
    // Each entry tries another way to break out of its line: CRLF, a lone LF, a lone CR, a break
    // inside the name, and an empty line that would end the head early.
    const httpd::response_header headers[] = {
        {"Connection", "close"},
        {"X-Crlf", "a\r\nSet-Cookie: crlf=1"},
        {"X-Lf", "b\nSet-Cookie: lf=1"},
        {"X-Cr", "c\rSet-Cookie: cr=1"},
        {"X-Name\r\nSet-Cookie: name=1", "d"},
        {"X-End", "e\r\n\r\n<html>"},
    };
    connection->set_status(200);
    connection->set_headers(headers);
    connection->write(std::string("body"));
  };
  start();
  raw_client client(port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  const std::string raw = client.read();
  const auto r = fendrel_test::split(raw, client.closed());
  // If the empty line in X-End got through, split() would cut there and the body would begin with
  // <html>.
  EXPECT_EQ(r.body, "body");
  // Every CR and LF of the head belongs to a CRLF that ends one of its lines.
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Cuts at CRLF pairs only, so a stray CR or LF stays inside its line and is found by the check
  // below. The last line has no CRLF, because split() removed it, and is added after the loop.
  for (std::size_t end; (end = r.head.find("\r\n", begin)) != std::string::npos; begin = end + 2)
    lines.push_back(r.head.substr(begin, end - begin));
  lines.push_back(r.head.substr(begin));
  // One status line and six headers. A CRLF let through in a value or a name would raise the
  // count.
  ASSERT_EQ(lines.size(), 7u) << r.head;
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
  // Only the beginnings are compared, which leaves open what takes the place of a line break.
  // X-Name has no colon here because its break sits inside the name.
  const char* starts[] = {"Connection: ", "X-Crlf: a", "X-Lf: b", "X-Cr: c", "X-Name", "X-End: e"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i + 1].rfind(starts[i], 0), 0u) << lines[i + 1];
    EXPECT_EQ(lines[i + 1].find_first_of("\r\n"), std::string::npos) << lines[i + 1];
  }
}

TEST_F(HttpLayer, HeadArrivingInPiecesIsReadWhole) {
  handler.on_request = [](const httpd::request& request, httpd::connection_ptr connection) {
    connection->set_status(200);
    // Echoes the parsed fields, so a piece lost or doubled at the cut would show in the body.
    connection->write(request.method + " " + request.destination + " " + request.range);
  };
  start();
  // Split inside the request line, inside a field and between the two CRLFs.
  const std::string head = "GET /in/pieces HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n";
  // The request line takes 25 bytes with its line end, so a cut at 30 falls right after "Range".
  // The head is 45 bytes long, and the last cut leaves only the final LF for the second send.
  for (const std::size_t cut : {std::size_t(3), std::size_t(30), head.size() - 1}) {
    raw_client client(port);
    client.send(head.substr(0, cut));
    // Gives the server time to read the first piece alone. Without the pause both could arrive in
    // one read, and nothing would be tested.
    std::this_thread::sleep_for(50ms);
    client.send(head.substr(cut));
    const std::string raw = client.read();
    const auto r = fendrel_test::split(raw, client.closed());
    EXPECT_TRUE(r.complete) << cut;
    EXPECT_EQ(r.body, "GET /in/pieces bytes=1-2") << cut;
  }
}

TEST_F(HttpLayer, ManyQueuedWritesReachASlowReaderWholeAndInOrder) {
  // Pieces of many sizes, copied and borrowed, several of them larger than
  // one send takes: the reader must see exactly their concatenation, and the
  // callbacks must run in write order on the network thread.
  static const std::string source = [] {
    // 3 MiB of letters that depend on their position, so swapped or misplaced pieces do not match.
    std::string s(3 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>('a' + (i * 31 + i / 7919) % 26);
    return s;
  }();
  // The zero-length write is deliberate. In the second and third rounds it has a callback, which
  // must still come, and in its turn.
  const std::size_t sizes[] = {1, 0, 8192, 8191, 70000, 300000, 3, 1 << 20, 5, 65536};
  std::string expected;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  handler.on_request = [&](const httpd::request&, httpd::connection_ptr connection) {
    connection->set_status(200);
    std::size_t at = 0;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // Runs from 0 to 29. Every third write has no callback, and because a round has ten writes
        // the choice shifts: sizes 1, 4 and 7 in the first round, 0, 3, 6 and 9 in the second, 2,
        // 5 and 8 in the third. So each size goes out once without a callback and twice with one.
        const int index = round * static_cast<int>(std::size(sizes)) + static_cast<int>(i);
        if (index % 3 == 1) {
          connection->write(source.data() + at, sizes[i]);
        } else {
          connection->write(source.data() + at, sizes[i], [&, index](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(index);
            threads.push_back(std::this_thread::get_id());
          });
        }
        // Wraps at 2 MiB, which leaves room for the largest piece of 1 MiB from any start. A round
        // adds up to 1500504 bytes. In the second round the large piece starts at 1886891, ends at
        // 2935467, and the next one starts at 838315.
        at = (at + sizes[i]) % (source.size() - (1 << 20));
      }
    }
  };
  // Repeats the handler's walk over the sizes. Both loops must stay in step, or the expected text
  // and order no longer describe what was written.
  std::size_t at = 0;
  std::vector<int> expected_order;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const int index = round * static_cast<int>(std::size(sizes)) + static_cast<int>(i);
      expected += source.substr(at, sizes[i]);
      if (index % 3 != 1)
        expected_order.push_back(index);
      at = (at + sizes[i]) % (source.size() - (1 << 20));
    }
  }
  // A fatal assertion ends only the function it stands in. This wrapper also ends the test, so
  // that the order is not judged after a failed download.
  ASSERT_NO_FATAL_FAILURE(expect_slow_reader_gets(expected));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, expected_order);
  for (const auto& id : threads)
    EXPECT_EQ(id, network_thread);
}

// A file of known bytes in the temporary folder, open for reading.
class open_file {
public:
  // mkstemp replaces the X characters in place, so the name has to be a writable array and is
  // copied only afterwards. Writing leaves the descriptor's position at the end of the file, so a
  // range has to be read by its offset and not from the current position.
  explicit open_file(const std::string& bytes) {
    char name[] = "/tmp/fendrel-httpd-file-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    if (fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "short write";
  }
  // Closes the descriptor and removes the file, so the object must outlive the requests that send
  // from it.
  ~open_file() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::string path_;
};

TEST_F(HttpLayer, FileRangesGoOutBetweenMemoryWritesInWriteOrder) {
  std::string bytes(5 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 13 + i / 4099) % 26);
  open_file file(bytes);
  // Stands for whatever keeps a file open during a send. The weak pointer shows when the last
  // share is gone, without holding one itself.
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watched = owner;
  std::mutex mutex;
  std::vector<int> order;
  // Both kinds take their bytes from the same contents, in the file or in memory, so the expected
  // body is simply the joined substrings.
  struct piece {
    bool from_file;
    std::size_t offset, size;
  };
  // Head then a file range at once, ranges larger than one send step,
  // memory between ranges, a one-byte range at the end of the file.
  const piece pieces[] = {{true, 0, 1000},          {false, 0, 3},       {true, 4096, 3 << 20},
                          {true, 7, 300000},        {false, 10, 70000},  {true, bytes.size() - 1, 1}};
  handler.on_request = [&](const httpd::request&, httpd::connection_ptr connection) {
    connection->set_status(200);
    for (int i = 0; i < static_cast<int>(std::size(pieces)); ++i) {
      // Takes the index by value, because the loop variable has moved on by the time the callback
      // runs.
      auto done = [&, i](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec) << i;
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      };
      const piece& p = pieces[i];
      if (p.from_file)
        connection->send_file(file.fd(), p.offset, p.size, owner, done);
      else
        connection->write(bytes.data() + p.offset, p.size, done);
    }
  };
  std::string expected;
  for (const auto& p : pieces)
    expected += bytes.substr(p.offset, p.size);
  ASSERT_NO_FATAL_FAILURE(expect_slow_reader_gets(expected));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // The handler captured the owner by reference, so this drops the test's only share. What could
  // still hold one is a finished write, which may let go slightly after the client has seen the
  // end, hence the bounded wait.
  owner.reset();
  EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "a write kept the file's owner";
}

TEST_F(HttpLayer, FileEndingBeforeItsRangeEndsTheConnectionAfterItsBytes) {
  const std::string bytes(100000, 'x');
  open_file file(bytes);
  // Shared and captured by value, so the flag stays valid even if the callback runs while the
  // server is being stopped, after the test body has ended.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  handler.on_request = [&, failed](const httpd::request& request, httpd::connection_ptr connection) {
    connection->set_status(200);
    if (request.destination == "/short") {
      // Asks for bytes 90000 to 110000 of a file with 100000. The first 10000 exist and go out,
      // then the send reports an error, and the write queued behind it must not be sent.
      connection->send_file(file.fd(), 90000, 20000, nullptr,
                            [failed](const boost::system::error_code& ec) { *failed = bool(ec); });
      connection->write(std::string("never"));
    } else {
      connection->write(std::string("fine"));
    }
  };
  start();
  const auto r = fendrel_test::get(port, "/short");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, bytes.substr(90000));
  EXPECT_TRUE(eventually([&] { return failed->load(); }));
  // A second connection shows that the failure ended only the one it happened on.
  EXPECT_EQ(fendrel_test::get(port, "/other").body, "fine");
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

TEST_F(HttpLayer, SlowHandlerDoesNotHoldUpRequestsThatCameWithIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release_slow = false;
  handler.on_request = [&](const httpd::request& request, httpd::connection_ptr connection) {
    if (request.destination == "/slow") {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition covers a wake-up without cause and a release that comes before the wait
      // starts. The 20 s bound is longer than the 10 s the fast client reads for, so a held-up
      // fast request fails before the slow one gives way.
      changed.wait_for(lock, 20s, [&] { return release_slow; });
    }
    connection->set_status(200);
    connection->write(request.destination);
  };
  start();
  // Sent together, so they reach the pool in one go, the slow one first.
  raw_client slow(port);
  raw_client fast(port);
  slow.send("GET /slow HTTP/1.1\r\n\r\n");
  fast.send("GET /fast HTTP/1.1\r\n\r\n");
  const std::string raw = fast.read(std::string::npos, 10s);
  const auto r = fendrel_test::split(raw, fast.closed());
  // These checks are not fatal, so a failure still reaches the release below and does not leave
  // the slow handler waiting.
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "/fast");
  {
    // Changed under the mutex, so the handler cannot miss the notification between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    release_slow = true;
  }
  changed.notify_all();
  EXPECT_EQ(fendrel_test::split(slow.read(), true).body, "/slow");
}

TEST_F(HttpLayer, MalformedRequestsGet400AndNeverReachTheHandler) {
  // Does nothing, since the call count alone decides whether a request got through.
  handler.on_request = [](const httpd::request&, httpd::connection_ptr) {};
  start();
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n"},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n")},
      {"bad version", "GET / HTTP/x.y\r\n\r\n"},
      {"bad content length", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
      {"head over 8 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
      // 16 + 7 + 8166 + 4 bytes: one over the limit.
      {"head one byte over 8 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(8166, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    raw_client client(port);
    client.send(c.request);
    // The client keeps its sending side open, so the 400 and the close must come from the server
    // unprompted.
    const std::string raw = client.read();
    const auto r = fendrel_test::split(raw, client.closed());
    EXPECT_EQ(r.head.substr(0, 24), "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_TRUE(r.complete) << c.name;
  }
  EXPECT_EQ(handler.calls, 0);
}

TEST_F(HttpLayer, IdleAndHalfSentRequestsTimeOut) {
  handler.on_request = [](const httpd::request&, httpd::connection_ptr) {};
  // Short enough to see the limit pass, while the reads below wait up to 10 s for it.
  start([](httpd::listener_options& o) { o.read_timeout(200ms); });
  raw_client idle(port);
  raw_client half(port);
  half.send("GET / HTTP/1.1\r\nHost: a");
  EXPECT_EQ(idle.read(std::string::npos, 10s), "");
  EXPECT_TRUE(idle.closed());
  // The result is ignored: whether an unfinished request gets any answer is left open, and only
  // the close is required.
  half.read(std::string::npos, 10s);
  EXPECT_TRUE(half.closed());
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(handler.calls, 0);
}

// A 1 MiB block written over and over: far more than the socket buffers hold.
const std::string& big_block() {
  // Built once and kept until the process ends, so a pointer into it stays valid however late a
  // write finishes.
  static const std::string block(1 << 20, 'x');
  return block;
}

// Each completed write issues the next from its callback, so one block is under way at a time. The
// callback owns the connection and passes it on. A start value of 1000 allows 1001 writes of 1
// MiB. After an error no write follows, the flag is set, and the callback's hold on the connection
// goes with it.
void stream_forever(const httpd::connection_ptr& connection, int left,
                    std::shared_ptr<std::atomic<bool>> failed) {
  connection->write(big_block().data(), big_block().size(),
                    [connection, left, failed](const boost::system::error_code& ec) {
                      if (ec) {
                        *failed = true;
                        return;
                      }
                      if (left > 0)
                        stream_forever(connection, left - 1, failed);
                    });
}

TEST_F(HttpLayer, ReaderThatStallsIsDroppedAfterTheWriteTimeLimit) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  handler.on_request = [failed](const httpd::request&, httpd::connection_ptr connection) {
    connection->set_status(200);
    stream_forever(connection, 1000, failed);
  };
  start([](httpd::listener_options& o) { o.write_timeout(300ms); });
  // Never read from. Once the socket buffers are full no more bytes move, and the write time limit
  // has to end the connection.
  raw_client stalled(port, 4096);
  stalled.send("GET / HTTP/1.1\r\n\r\n");
  // Two separate effects are required: the pending write reports its error to the handler's
  // callback, and the connection leaves the server's count.
  EXPECT_TRUE(eventually([&] { return failed->load(); }));
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

// A reader slower than one send step but never still for the write time
// limit keeps its download: every step that moves bytes starts the limit anew.
TEST_F(HttpLayer, SlowReaderThatKeepsTakingBytesGetsTheWholeFile) {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 1021) % 26);
  open_file file(bytes);
  handler.on_request = [&](const httpd::request&, httpd::connection_ptr connection) {
    connection->set_status(200);
    connection->send_file(file.fd(), 0, bytes.size(), nullptr, [](const boost::system::error_code&) {});
  };
  start([](httpd::listener_options& o) {
    o.write_timeout(300ms);
    o.sending_buffer_size(8192);
  });
  raw_client client(port, 4096);
  client.send("GET / HTTP/1.1\r\n\r\n");
  // About 3 s in all, ten times the limit, 16 KiB every 50 ms.
  std::string raw;
  // Each read takes at most 16 KiB, so the 1 MiB file needs about 65 rounds. The bound of 200 ends
  // the loop even if the server stops sending, and the read after it collects what is left.
  for (int i = 0; i < 200 && !client.closed() && raw.size() < bytes.size() + 100; ++i) {
    raw += client.read(16 * 1024, 1s);
    std::this_thread::sleep_for(50ms);
  }
  raw += client.read(std::string::npos, 2s);
  const auto r = fendrel_test::split(raw, client.closed());
  ASSERT_EQ(r.body.size(), bytes.size());
  EXPECT_TRUE(r.body == bytes) << "bytes differ";
}

// Enough descriptors for `n` client and `n` server sockets in this process.
bool descriptors_for(std::size_t n) {
  // For 1000 connections this asks for 2100 descriptors, the extra 100 being for everything else
  // the process has open. The soft limit can be raised only up to the hard one, so the last check
  // fails when the hard limit is lower. A raised limit stays in force for the rest of the process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= 2 * n + 100)
    return true;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * n + 100);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 2 * n + 100;
}

TEST_F(HttpLayer, NewClientsAreAnsweredWhileAThousandConnectionsStall) {
  if (!descriptors_for(1000))
    GTEST_SKIP() << "not enough file descriptors";
  handler.on_request = [](const httpd::request&, httpd::connection_ptr connection) {
    connection->set_status(200);
    connection->write(std::string("ok"));
  };
  start();
  // Held through pointers because a client cannot be copied. The vector keeps the sockets open
  // until the test ends.
  std::vector<std::unique_ptr<raw_client>> stalled;
  for (int i = 0; i < 1000; ++i) {
    stalled.push_back(std::make_unique<raw_client>(port));
    // The head stops inside a header, so the server has to go on waiting for the rest of each one.
    stalled.back()->send("GET / HTTP/1.1\r\nHost: ");
  }
  // Makes sure that all of them are held open at the same moment before the first new client asks.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1000; }));
  for (int i = 0; i < 20; ++i) {
    const auto r = fendrel_test::get(port, "/");
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(r.complete);
  }
}

TEST_F(HttpLayer, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  handler.on_request = [](const httpd::request&, httpd::connection_ptr connection) {
    connection->set_status(200);
    connection->write(std::string("ok"));
  };
  start([](httpd::listener_options& o) { o.max_connections(2); });
  auto first = std::make_unique<raw_client>(port);
  auto second = std::make_unique<raw_client>(port);
  // Both places must be counted as taken before the third client connects, or it might get in
  // ahead of one of them.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  raw_client third(port);
  // Closed without a single byte: a client over the bound gets no error response.
  EXPECT_EQ(third.read(std::string::npos, 10s), "");
  EXPECT_TRUE(third.closed());
  // This resets the unique_ptr, which destroys the client and closes its socket normally. It is
  // not the client's own reset(), which would drop the connection abruptly.
  first.reset();
  second.reset();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  // Shows that places are given back: the bound limits open connections, not the total ever
  // accepted.
  const auto r = fendrel_test::get(port, "/");
  EXPECT_EQ(r.body, "ok") << r.head;
}

TEST_F(HttpLayer, ListenerFailureThrowsAndStopEndsRunFromAnotherThread) {
  handler.on_request = [](const httpd::request&, httpd::connection_ptr) {};
  start();
  // The port is taken by the running server.
  httpd::server_options<test_handler> options(handler);
  options.address("127.0.0.1").port(std::to_string(port));
  httpd::async_server<test_handler> second(options);
  try {
    // The listener is opened inside run(), so the failure arrives there as an exception and not
    // from the constructor.
    second.run();
    ADD_FAILURE() << "run() returned on a taken port";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error listening on provided port.");
  }
  // Not a port at all.
  options.port("not-a-port");
  // A new server is built after the options change, so each attempt runs with its own port text.
  httpd::async_server<test_handler> third(options);
  EXPECT_THROW(third.run(), std::runtime_error);

  // stop() before run(): run() returns at once instead of serving forever.
  options.port("0");
  httpd::async_server<test_handler> fourth(options);
  // The stop must be remembered until run() is called. Here run() is called on the test's own
  // thread, so its return is the check, and a forgotten stop would hang the test. Stopping a
  // running server from another thread is what TearDown does with the first one.
  fourth.stop();
  fourth.run();
}

} // namespace
