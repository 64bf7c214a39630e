// What uploads may take of the server: how many at once, how slow, their memory while idle, leftovers of a killed run.
#include "live_server.h"
#include "server/upload/stale_temporaries.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

// Only the head: the length is a promise, and callers append as much or as little of the body as
// the test needs.
std::string put_head(const std::string& target, std::size_t length) {
  return "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Without a line end find gives npos and the whole text comes back, so an empty answer stays empty
// and fails the comparison.
std::string status_line(const std::string& raw) {
  return raw.substr(0, raw.find("\r\n"));
}

// Upload temporary files in `folder` and their sizes.
std::vector<std::uintmax_t> temporaries(const fs::path& folder) {
  std::vector<std::uintmax_t> sizes;
  // The server may rename or remove files while the folder is being read, so errors go into ec and
  // do not throw. Callers poll this function until it shows what they expect.
  boost::system::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".fendrel-upload-", 0) == 0)
      sizes.push_back(fs::file_size(it->path(), ec));
  }
  return sizes;
}

// Sets access and modification time to the given number of seconds ago, on a link itself and not
// on its target.
void age(const fs::path& path, std::time_t seconds) {
  const std::time_t when = std::time(nullptr) - seconds;
  const timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Fixture for the limits. A test changes limits before start(), because configure_handler passes
// them on when the server is set up.
class UploadLimits : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    fs::create_directories(fs::path(root) / "in");
  }
  void configure_handler(http::server2::file_server& handler) override {
    handler.allow_upload(true, limits);
  }
  void configure_options(http::server2::server_options& options) override {
    options.body_timeout(5s);
  }
  void start() { start_server(4, 0, 10s); }

  // Clients that sent the head of an upload of `length` bytes and `first` of them.
  std::vector<std::unique_ptr<fendrel_test::raw_client>> open_uploads(int count, std::size_t length,
                                                                      const std::string& first) {
    // The uploads stay open as long as the returned vector holds the clients and length is greater
    // than the size of first. They go to u0.bin, u1.bin and so on.
    std::vector<std::unique_ptr<fendrel_test::raw_client>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<fendrel_test::raw_client>(port));
      clients.back()->send(put_head("/in/u" + std::to_string(i) + ".bin", length) + first);
    }
    return clients;
  }

  http::server2::upload_limits limits;
};

TEST_F(UploadLimits, BeyondSixteenAtOnceTheNextIsAskedToComeBack) {
  start();
  auto clients = open_uploads(16, 1000, "0123456789");
  // Waits until all sixteen have their temporary file; a request sent earlier might still find a
  // free place.
  ASSERT_TRUE(fendrel_test::eventually([&] { return temporaries(fs::path(root) / "in").size() == 16; }));
  const auto refused = fendrel_test::send_request(port, put_head("/in/more.bin", 3) + "abc");
  EXPECT_EQ(status_line(refused.head), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.head.find("\r\nRetry-After: "), std::string::npos) << refused.head;
  EXPECT_FALSE(fs::exists(fs::path(root) / "in/more.bin"));
  // One ends, and its place is free again.
  clients[0]->send(std::string(990, 'x'));
  EXPECT_EQ(status_line(clients[0]->read(std::string::npos, 10s)), "HTTP/1.1 201 Created");
  clients[0].reset();
  const auto later = fendrel_test::send_request(port, put_head("/in/more.bin", 3) + "abc");
  EXPECT_EQ(status_line(later.head), "HTTP/1.1 201 Created");
}

// Tells a slow upload from a stalled one: bytes keep coming, far more often than the 5 second body
// timeout, and only the average rate is too low.
TEST_F(UploadLimits, AnUploadSlowerThanTheSlowestRateIsEndedAndLeavesNothing) {
  limits.rate_window = 1s;
  limits.slowest_rate = 1024;
  start();
  fendrel_test::raw_client slow(port);
  slow.send(put_head("/in/slow.bin", 100000));
  // 50 bytes every 100 ms, half the slowest rate: a byte never waits long
  // enough for the stall limit.
  std::string answer;
  // At most 100 rounds of about 100 ms, so some ten seconds and 5,000 bytes. The body of 100,000
  // cannot be complete by then, and the loop can only succeed through the server's answer.
  for (int round = 0; round < 100 && answer.empty() && !slow.closed(); ++round) {
    // The server may close the connection between two rounds, and sending then fails; the answer
    // it gave before closing is still read below.
    try {
      slow.send(std::string(50, 's'));
    } catch (const std::exception&) {
    }
    // Also sets the pace: with nothing to read it waits 100 ms before the next 50 bytes.
    answer = slow.read(std::string::npos, 100ms);
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(fendrel_test::eventually([&] { return temporaries(fs::path(root) / "in").empty(); }));
  EXPECT_FALSE(fs::exists(fs::path(root) / "in/slow.bin"));
  // A body that comes at once is stored under the same limits.
  const auto fast = fendrel_test::send_request(port, put_head("/in/fast.bin", 200000) +
                                                         std::string(200000, 'f'));
  EXPECT_EQ(status_line(fast.head), "HTTP/1.1 201 Created");
}

TEST_F(UploadLimits, UploadsWaitingForBytesHoldNoBodyMemory) {
  start();
  // Heads only, no body byte, so the uploads exist on disk while nothing has been received for
  // them.
  auto clients = open_uploads(8, 100000, "");
  ASSERT_TRUE(fendrel_test::eventually([&] { return temporaries(fs::path(root) / "in").size() == 8; }));
  EXPECT_EQ(server->body_buffers(), 0u);
  // Some bytes come and are written; the memory goes again while the rest waits.
  for (auto& client : clients)
    client->send(std::string(1000, 'b'));
  ASSERT_TRUE(fendrel_test::eventually([&] {
    const auto sizes = temporaries(fs::path(root) / "in");
    // Round brackets give eight elements of 1,000 each; braces would make a list of the two
    // numbers.
    return sizes == std::vector<std::uintmax_t>(8, 1000);
  }));
  EXPECT_TRUE(fendrel_test::eventually([&] { return server->body_buffers() == 0; }))
      << server->body_buffers();
}

// Lays out leftovers of several ages and kinds, starts the server, and checks which ones go. Age
// and name both count: a fresh put file stays, and so do an hour-old file of another upload kind
// and an ordinary file.
TEST_F(UploadLimits, StaleTemporariesOfAKilledRunGoAtStart) {
  const fs::path in = fs::path(root) / "in";
  const struct {
    const char* name;
    std::time_t age;
    bool stays;
  } cases[] = {
      {"in/.fendrel-upload-put-0123456789abcdef", 3600, false},
      {"deep/a/b/c/.fendrel-upload-put-0000000000000000", 600, false},
      {"in/.fendrel-upload-put-fedcba9876543210", 0, true},  // another run's upload under way
      {"in/.fendrel-upload-0123456789abcdef0123456789abcdef", 3600, true}, // another kind's state
      {"in/old.txt", 3600, true},
  };
  for (const auto& c : cases) {
    // Written first and aged afterwards, because writing sets the modification time to now.
    write_file(c.name, "left over");
    age(fs::path(root) / c.name, c.age);
  }
  // A link from the share to itself: a sweep that followed it would meet the same folders again
  // and again.
  fs::create_directory_symlink(".", fs::path(root) / "loop");
  start();
  for (const auto& c : cases) {
    if (!c.stays) {
      EXPECT_TRUE(fendrel_test::eventually([&] { return !fs::exists(fs::path(root) / c.name); }))
          << c.name;
    }
  }
  // Checked only after the stale ones have gone, when the sweep has shown that it ran.
  for (const auto& c : cases) {
    if (c.stays) {
      EXPECT_TRUE(fs::exists(fs::path(root) / c.name)) << c.name;
    }
  }
}

// Each kind of upload brings its own rule of which of its files are stale.
TEST(StaleTemporaries, EveryRuleIsAskedAndOnlyUploadNamesAreLookedAt) {
  const fs::path folder = fs::temp_directory_path() / fs::unique_path("fendrel-sweep-%%%%-%%%%");
  fs::create_directories(folder / "sub");
  for (const char* name : {".fendrel-upload-x-expired", "sub/.fendrel-upload-y-expired",
                           ".fendrel-upload-z-live", "plain-expired"})
    std::ofstream((folder / name).string()) << "x";
  // The first rule refuses everything, so a removal shows that the second was asked as well and
  // that one yes is enough.
  const std::vector<http::server2::stale_rule> rules = {
      [](int, const char*, const struct stat&) { return false; },
      [](int, const char* name, const struct stat&) {
        const std::string text = name;
        // "-expired" has 8 characters; the size check keeps size() - 8 from wrapping round on
        // shorter names.
        return text.size() > 8 && text.compare(text.size() - 8, 8, "-expired") == 0;
      },
  };
  const std::atomic<bool> stop{false};
  // Two of the four: "plain-expired" would satisfy the second rule but lacks the upload prefix,
  // and the "z-live" file has the prefix but no rule claims it.
  EXPECT_EQ(http::server2::sweep_stale_temporaries(folder.string(), rules, stop), 2u);
  EXPECT_FALSE(fs::exists(folder / ".fendrel-upload-x-expired"));
  EXPECT_FALSE(fs::exists(folder / "sub/.fendrel-upload-y-expired"));
  EXPECT_TRUE(fs::exists(folder / ".fendrel-upload-z-live"));
  EXPECT_TRUE(fs::exists(folder / "plain-expired"));
  fs::remove_all(folder);
}

} // namespace
