// Byte ranges of shared files: curl's ranges and resumed downloads, If-Range, 416, 64-bit offsets.
#include "server/files/connection_handler.h"
#include "server/server.h"

#include "../common/test_support.h"
#include "live_server.h"
#include "run_program.h"
#include "test_client.h"
#include "validators.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using http::server2::connection_handler;
using test_support::read_file;

namespace {

// Every served file gets this modification time, so heads are known texts.
constexpr std::time_t kModified = 784111777;
// The text form of kModified. The two must change together, because put() stamps files with the
// number while the expected heads carry this text and are compared byte for byte.
const char kModifiedText[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// The standard fixes the sequence of mt19937 for a given seed, so a failing run can be repeated
// with the same bytes. Each test uses its own seed, and each byte is the low 8 bits of one draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(generator());
  return out;
}

// `file`: the served file, whose tag the head carries.
std::string whole_head(const fs::path& file, const std::string& type, std::uint64_t size) {
  // The order of the fields matters, since tests compare the head as one string. It stops before
  // the last line break and the blank line, so comparisons with curl's header dump append
  // "\r\n\r\n" while those with ask() do not.
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nLast-Modified: " + kModifiedText +
         fendrel_test::file_validators(file.string());
}

// Both ends are inclusive, hence the + 1 in the length: 10 to 19 of 100000 gives "Content-Length:
// 10" and "bytes 10-19/100000". The values are unsigned, so `first` must not exceed `last`.
std::string part_head(const fs::path& file, const std::string& type, std::uint64_t first,
                      std::uint64_t last, std::uint64_t size) {
  return "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\nContent-Range: bytes " +
         std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nLast-Modified: " + kModifiedText +
         fendrel_test::file_validators(file.string());
}

// A refusal carries no type, date or tag of the file. The star takes the place of the range, and
// the size after the slash tells the client how long the file really is.
std::string refused_head(std::uint64_t size) {
  return "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Length: 0\r\n"
         "Content-Range: bytes */" +
         std::to_string(size);
}

// Fixture that puts files with a known time under the served root and requests them in two ways:
// curl() shows that a real client copes with the answers, and ask() sends header lines exactly as
// written, including ones that are malformed or repeated.
class Ranges : public fendrel_test::LiveServerTest {
protected:
  void start() { start_server(4, 0, 30s); }

  // The time is set after the content, because writing moves the modification time to the present
  // and Last-Modified would no longer match kModifiedText.
  void put(const std::string& relative, const std::string& content) {
    write_file(relative, content);
    touch(relative);
  }

  // Separate from put() for files that a test writes by other means, such as the sparse one.
  void touch(const std::string& relative) {
    fs::last_write_time(fs::path(root) / relative, kModified);
  }

  fs::path at(const std::string& relative) const { return fs::path(root) / relative; }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

  // `fields` holds complete header lines, each with its own "\r\n"; the last "\r\n" added here is
  // the blank line that ends the request. An empty `fields` gives a plain request.
  fendrel_test::response ask(const std::string& method, const std::string& target,
                             const std::string& fields) {
    return fendrel_test::send_request(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                fields + "\r\n");
  }

  // Runs curl with `args` (no shell); the head goes to `head`, the body to
  // `out`. Returns curl's exit status.
  int curl(std::vector<std::string> args, const fs::path& out, std::string* head = nullptr) {
    // Every run dumps its headers to this one file, so a head has to be read before the next run
    // replaces it.
    const fs::path head_file = base / "curl-head.txt";
    // The time limit turns a hung transfer into a nonzero status instead of a stuck test. Without
    // -f, curl counts an HTTP error such as 416 as a finished transfer and returns 0, which the
    // refusal checks rely on.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "120", "-D",
                                     head_file.string(), "-o", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = fendrel_test::run_program(argv).status;
    if (head)
      *head = read_file(head_file);
    return status;
  }
};

// The parser alone, for every shape a header can take.
TEST(RangeParser, ReadsOneRangeAndLeavesTheRestWhole) {
  using answer = connection_handler::range_answer;
  // Valid offsets are 0 to 999, so 999 is the last start that can be satisfied and 1000 the first
  // that cannot.
  constexpr std::uint64_t size = 1000;
  // `first` and `last` count only in rows that expect a part; elsewhere the zeros are fillers. A
  // number too big for 64 bits is no syntax error: as an end it is cut to 999, as a start it lies
  // past the end and is unsatisfiable.
  const struct {
    const char* value;
    answer expected;
    std::uint64_t first;
    std::uint64_t last;
  } cases[] = {
      {"bytes=0-99", answer::part, 0, 99},
      {"bytes=0-0", answer::part, 0, 0},
      {"bytes=999-999", answer::part, 999, 999},
      {"bytes=500-", answer::part, 500, 999},
      {"bytes=-1", answer::part, 999, 999},
      {"bytes=-1000", answer::part, 0, 999},
      {"bytes=-5000", answer::part, 0, 999},          // longer than the body: all of it
      {"bytes=900-5000", answer::part, 900, 999},     // past the end: up to the end
      {"bytes=0-99999999999999999999999", answer::part, 0, 999},
      {"BYTES=1-2", answer::part, 1, 2},              // the unit has no case
      {" bytes=1-2 ", answer::part, 1, 2},
      {"bytes=1000-", answer::unsatisfiable, 0, 0},
      {"bytes=1000-2000", answer::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", answer::unsatisfiable, 0, 0},
      {"bytes=-0", answer::unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", answer::whole, 0, 0},         // several ranges
      {"bytes=0-1, 0-1", answer::whole, 0, 0},
      {"bytes=0-1,", answer::whole, 0, 0},
      {"items=0-1", answer::whole, 0, 0},
      {"bytes 0-1", answer::whole, 0, 0},
      {"bytes=", answer::whole, 0, 0},
      {"bytes=-", answer::whole, 0, 0},
      {"bytes=5", answer::whole, 0, 0},
      {"bytes=5-2", answer::whole, 0, 0},             // last before first
      {"bytes=1-2x", answer::whole, 0, 0},
      {"bytes=x-2", answer::whole, 0, 0},
      {"bytes=--2", answer::whole, 0, 0},
      {"bytes=+1-2", answer::whole, 0, 0},
      {"bytes=1 - 2", answer::whole, 0, 0},
      {"bytes=1-2-3", answer::whole, 0, 0},
      {"", answer::whole, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh range for each row, so that offsets left from an earlier row cannot make a later one
    // pass.
    connection_handler::byte_range range;
    EXPECT_EQ(connection_handler::parse_range(c.value, size, range), c.expected) << c.value;
    if (c.expected == answer::part) {
      EXPECT_EQ(range.first, c.first) << c.value;
      EXPECT_EQ(range.last, c.last) << c.value;
    }
  }
}

TEST_F(Ranges, CurlGetsEachShapeOfRangeAndRefusalsName416) {
  const std::size_t size = 100000;
  const std::string bytes = random_bytes(size, 1);
  put("movie.mp4", bytes);
  start();
  // The expected ends are what the server must work out: "-500" means 99500 to 99999, and
  // "99000-999999" is cut to 99999, which leaves 1000 bytes.
  const struct {
    const char* range;
    std::size_t first;
    std::size_t last;
  } cases[] = {
      {"0-99", 0, 99},
      {"0-0", 0, 0},
      {"8000-30000", 8000, 30000}, // across chunk boundaries, from inside a page
      {"50000-50000", 50000, 50000},
      {"99999-99999", size - 1, size - 1},
      {"99990-", 99990, size - 1},
      {"-500", size - 500, size - 1},
      {"0-", 0, size - 1},
      {"99000-999999", 99000, size - 1},
  };
  const fs::path out = base / "out.bin";
  for (const auto& c : cases) {
    std::string head;
    ASSERT_EQ(curl({"-r", c.range, url("/movie.mp4")}, out, &head), 0) << c.range;
    EXPECT_EQ(head, part_head(at("movie.mp4"), "video/mp4", c.first, c.last, size) + "\r\n\r\n") << c.range;
    // EXPECT_TRUE on a comparison, and not EXPECT_EQ, keeps a failure from printing the random
    // bytes.
    EXPECT_TRUE(read_file(out) == bytes.substr(c.first, c.last - c.first + 1)) << c.range;
  }
  for (const char* refused : {"100000-", "100000-100005", "-0"}) {
    std::string head;
    ASSERT_EQ(curl({"-r", refused, url("/movie.mp4")}, out, &head), 0) << refused;
    EXPECT_EQ(head, refused_head(size) + "\r\n\r\n") << refused;
    // Before the first refusal the file still holds the 1000 bytes of the last case above, so
    // finding it empty shows that this answer replaced them.
    EXPECT_EQ(read_file(out), "") << refused;
  }
  // HEAD: the part's head, no body.
  const auto r = ask("HEAD", "/movie.mp4", "Range: bytes=10-19\r\n");
  // Content-Length still says 10 although no body follows: HEAD describes the part that GET would
  // send.
  EXPECT_EQ(r.head, part_head(at("movie.mp4"), "video/mp4", 10, 19, size));
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.complete);
  const auto refused = ask("HEAD", "/movie.mp4", "Range: bytes=200000-\r\n");
  EXPECT_EQ(refused.head, refused_head(size));
}

TEST_F(Ranges, DownloadCutHalfWayResumesWithCurl) {
  // 3145851 bytes; the odd 123 keeps the end of the file off any round block boundary.
  const std::size_t size = 3 * 1024 * 1024 + 123;
  const std::string bytes = random_bytes(size, 2);
  put("archive.tar.gz", bytes);
  start();
  // A download that breaks off after about half of the body.
  std::string received;
  {
    fendrel_test::raw_client client(port, 65536);
    client.send("GET /archive.tar.gz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The count applies to the raw stream, head included, so the body received is not exactly
    // half. Everything below uses received.size() instead of a computed offset.
    const std::string raw = client.read(size / 2);
    const auto r = fendrel_test::split(raw, false);
    ASSERT_EQ(r.head, whole_head(at("archive.tar.gz"), "application/x-gzip", size));
    received = r.body;
    client.reset();
  }
  // Both bounds are needed for a real resume: with nothing received curl would start from zero,
  // and with everything received the range would begin at `size` and be refused.
  ASSERT_GT(received.size(), 0u);
  ASSERT_LT(received.size(), size);
  const fs::path out = base / "archive.tar.gz";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // curl looks at the length of the file.
  std::ofstream(out.string(), std::ios::binary) << received;

  std::string head;
  // "-C -" makes curl take the offset from the current length of `out` and append to it. It asks
  // for an open-ended range, which is why the part must run to size - 1.
  ASSERT_EQ(curl({"-C", "-", url("/archive.tar.gz")}, out, &head), 0);
  EXPECT_EQ(head, part_head(at("archive.tar.gz"), "application/x-gzip", received.size(), size - 1, size) + "\r\n\r\n");
  // Comparing the whole file also checks the seam, where a wrong offset would repeat or drop
  // bytes.
  EXPECT_TRUE(read_file(out) == bytes) << "resumed file differs";
}

TEST_F(Ranges, IfRangeAnswersThePartOnlyForTheFilesDate) {
  const std::string bytes = random_bytes(20000, 3);
  put("a.bin", bytes);
  start();
  // The date is matched as text: the third row names the same instant as the file's date and still
  // fails, and the second is just one second off. The digits of the first tag equal kModified and
  // the file's size, which does not make it match either.
  const struct {
    const char* name;
    std::string if_range;
    bool part;
  } cases[] = {
      {"the file's date", kModifiedText, true},
      {"another date", "Sun, 06 Nov 1994 08:49:38 GMT", false},
      {"same instant, other form", "Sunday, 06-Nov-94 08:49:37 GMT", false},
      {"an entity tag", "\"784111777-20000\"", false},
      {"a weak tag", "W/\"x\"", false},
  };
  const fs::path out = base / "out.bin";
  for (const auto& c : cases) {
    std::string head;
    ASSERT_EQ(curl({"-r", "100-199", "-H", "If-Range: " + c.if_range, url("/a.bin")}, out, &head),
              0)
        << c.name;
    if (c.part) {
      EXPECT_EQ(head, part_head(at("a.bin"), "application/octet-stream", 100, 199, 20000) + "\r\n\r\n")
          << c.name;
      EXPECT_TRUE(read_file(out) == bytes.substr(100, 100)) << c.name;
    } else {
      // A failed condition is no error. The client gets 200 and the full body, so it can replace
      // its stale copy instead of joining parts of two versions.
      EXPECT_EQ(head, whole_head(at("a.bin"), "application/octet-stream", 20000) + "\r\n\r\n") << c.name;
      EXPECT_TRUE(read_file(out) == bytes) << c.name;
    }
  }
  // A failed If-Range also sends a refused range's file whole; an empty one
  // (which curl cannot send) matches nothing.
  for (const char* fields : {"Range: bytes=90000-\r\nIf-Range: \"tag\"\r\n",
                             "Range: bytes=0-0\r\nIf-Range: \r\n"}) {
    // 90000 lies past the 20000 bytes, so a 416 here would mean that the range was judged before
    // the condition.
    const auto r = ask("GET", "/a.bin", fields);
    EXPECT_EQ(r.head, whole_head(at("a.bin"), "application/octet-stream", 20000)) << fields;
    EXPECT_TRUE(r.body == bytes) << fields;
  }
}

TEST_F(Ranges, OddRangeHeadersGetTheWholeFileWithTheUsualHead) {
  const std::string bytes = random_bytes(30000, 4);
  put("notes.txt", bytes);
  start();
  // Checked once against the known text, this head then serves as the yardstick: an ignored Range
  // must not change a single byte of it.
  const std::string plain = ask("GET", "/notes.txt", "").head;
  EXPECT_EQ(plain, whole_head(at("notes.txt"), "text/plain", bytes.size()));
  // The repeated Range lines are each valid alone, so the row shows that neither is picked. The
  // If-Range row carries the file's true date: a condition that holds asks for nothing without a
  // Range.
  const struct {
    const char* name;
    const char* fields;
  } cases[] = {
      {"several ranges", "Range: bytes=0-1,5-6\r\n"},
      {"overlapping ranges", "Range: bytes=0-,0-,0-\r\n"},
      {"two Range lines", "Range: bytes=0-1\r\nRange: bytes=5-6\r\n"},
      {"another unit", "Range: items=0-1\r\n"},
      {"malformed", "Range: bytes=abc\r\n"},
      {"last before first", "Range: bytes=9-3\r\n"},
      {"empty", "Range: \r\n"},
      {"If-Range alone", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n"},
  };
  for (const auto& c : cases) {
    const auto r = ask("GET", "/notes.txt", c.fields);
    EXPECT_EQ(r.head, plain) << c.name;
    EXPECT_TRUE(r.body == bytes) << c.name;
  }
}

TEST_F(Ranges, PagesResourcesAndErrorsIgnoreRanges) {
  // write_file without touch() is enough, because these heads are compared with each other and not
  // with a text that contains a fixed date.
  write_file("docs/a.txt", "a");
  write_file("empty.txt", "");
  start();
  for (const char* target :
       {"/docs/", "/", "/_internal_/icons/folder.gif", "/_external_/scripts/customer.js",
        "/missing.txt", "/empty.txt"}) {
    const auto plain = ask("GET", target, "");
    // The first range could be met by any body of ten bytes or more, and the second would be
    // refused for a body under a million bytes; both must leave the answer as it was.
    for (const char* range : {"bytes=0-9", "bytes=999999-"}) {
      const auto r = ask("GET", target, std::string("Range: ") + range + "\r\n");
      EXPECT_EQ(r.head, plain.head) << target << " " << range;
      EXPECT_EQ(r.body, plain.body) << target << " " << range;
    }
    // An answer that ignores ranges must not advertise them either. This includes the empty file,
    // which has no byte that a range could name.
    EXPECT_EQ(plain.head.find("Accept-Ranges"), std::string::npos) << target;
    EXPECT_EQ(plain.head.find("Last-Modified"), std::string::npos) << target;
  }
  // The file exists and the range fits it, yet the method is refused first and the range leaves no
  // trace in the head.
  const auto post = ask("POST", "/docs/a.txt", "Range: bytes=0-0\r\n");
  EXPECT_EQ(post.head, "HTTP/1.1 405 Not Supported\r\nConnection: close");
}

TEST_F(Ranges, OffsetsPastFourGiBInASparseFile) {
  // 5368709120 bytes, above the 4294967296 that 32 bits can count.
  const std::uint64_t size = 5ull * 1024 * 1024 * 1024;
  const std::string tail = random_bytes(1024, 5);
  const std::uint64_t mark = 4ull << 30;
  const std::string marker = random_bytes(16, 6);
  const fs::path path = fs::path(root) / "big.iso";
  {
    // Only the tail and the marker are written; the gaps between them read as zeros and take
    // little disk space where the file system supports holes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Writing the tail at size - 1024 is what gives the file its full length. The marker sits half
    // before and half after the 4 GiB mark, from mark - 8 to mark + 7.
    const bool ok = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
                        static_cast<ssize_t>(tail.size()) &&
                    ::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(mark - 8)) == 16;
    ::close(fd);
    // Asserted after the close, since a failed ASSERT returns from the test at once and would
    // leave the descriptor open.
    ASSERT_TRUE(ok);
  }
  touch("big.iso");
  start();
  const fs::path out = base / "out.bin";
  std::string head;
  ASSERT_EQ(curl({"-r", "-1024", url("/big.iso")}, out, &head), 0);
  EXPECT_EQ(head, part_head(at("big.iso"), "application/octet-stream", size - 1024, size - 1, size) + "\r\n\r\n");
  EXPECT_TRUE(read_file(out) == tail);

  // A part that straddles the end of the hole, at an offset past 32 bits.
  const std::uint64_t first = size - 1024 - 100;
  // 200 bytes from 5368707996 on: the first 100 come from the hole and read as zeros, the other
  // 100 are the start of the tail.
  ASSERT_EQ(curl({"-r", std::to_string(first) + "-" + std::to_string(first + 199), url("/big.iso")},
                 out, &head),
            0);
  EXPECT_EQ(head, part_head(at("big.iso"), "application/octet-stream", first, first + 199, size) + "\r\n\r\n");
  EXPECT_TRUE(read_file(out) == std::string(100, '\0') + tail.substr(0, 100));

  // Across the 4 GiB mark, where a 32-bit offset would wrap to the start.
  ASSERT_EQ(curl({"-r", std::to_string(mark - 8) + "-" + std::to_string(mark + 7), url("/big.iso")},
                 out, &head),
            0);
  EXPECT_EQ(head, part_head(at("big.iso"), "application/octet-stream", mark - 8, mark + 7, size) + "\r\n\r\n");
  // Offsets cut to 32 bits would lead to the start of the file, which is a hole full of zeros, so
  // the random marker tells the two places apart.
  EXPECT_TRUE(read_file(out) == marker);

  // HEAD checks the 64-bit Content-Length without moving 5 GiB.
  EXPECT_EQ(ask("HEAD", "/big.iso", "").head, whole_head(at("big.iso"), "application/octet-stream", size));
  // `size` is one past the last valid offset, so it is the smallest start that must be refused.
  EXPECT_EQ(ask("HEAD", "/big.iso", "Range: bytes=" + std::to_string(size) + "-\r\n").head,
            refused_head(size));
}

} // namespace
