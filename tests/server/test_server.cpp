// The file server on loopback: exact responses, decoding, MIME types, chunks, pages, resources, hardening.
#include "server/server.h"

#include "common/Logger.h"
#include "net/NetWorkHelper.h"
#include "server/files/mime_types.h"
#include "server/files/resouces_sources.h"

#include "live_server.h"
#include "test_client.h"
#include "validators.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using fendrel_test::eventually;
using fendrel_test::raw_client;

namespace {

// The length is explicit because the body includes the literal's terminating zero: twelve
// sequences of three bytes, a comma and an exclamation mark make 38, and the zero makes 39.
const std::string kErrorPage("\xE6\xB2\xA1\xE6\x9C\x89\xE6\x9D\x83\xE9\x99\x90\xE8\xAE\xBF\xE9\x97\xAE,"
                             "\xE6\x88\x96\xE8\x80\x85\xE6\x98\xAF\xE7\xA9\xBA\xE6\x96\x87\xE4\xBB\xB6!",
                             39);
// A missing or empty file is answered with status 200 and this head, which has no Content-Length,
// so only the end of the connection marks the end of the body.
const char kErrorHead[] = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8";

// Expected heads stop before the last line end, so that further fields can be appended, each
// beginning with "\r\n".
std::string head_for(const std::string& type, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length);
}

// Answers for files of the shared folder also offer ranges and carry the
// file's date; the tests give every such file this one.
constexpr std::time_t kModified = 784111777;

// `file`: the served file, whose tag the head carries.
std::string file_head_for(const fs::path& file, const std::string& type, std::size_t length) {
  // The validators are worked out from the file at the time of the call, so it must already be
  // written and carry its final date.
  return head_for(type, length) +
         "\r\nAccept-Ranges: bytes\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT" +
         fendrel_test::file_validators(file.string());
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The same size and seed give the same bytes again, so a test can rebuild the expected body
  // instead of keeping it.
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(generator());
  return out;
}

// The server runs inside the test process, so tests can reach its cache, counters and helpers
// directly as well as through the socket. Files must be in place before the request that needs
// them, and tests that compare whole heads touch their files first.
class FileServer : public fendrel_test::LiveServerTest {
protected:
  void start(int threads = 4, int send_buffer = 0) { start_server(threads, send_buffer, 30s); }

  void configure_cache(http::server2::file_cache& c) override {
    // The cache reads its time from `now`, so a test ages an entry by adding seconds instead of
    // waiting. The lambda holds `this`, so the cache may not ask for the time after the fixture is
    // gone.
    c.set_clock([this] { return now.load(); });
  }

  fendrel_test::response get(const std::string& target, const std::string& method = "GET") {
    return fendrel_test::get(port, target, method);
  }

  void touch(const std::string& relative) {
    fs::last_write_time(fs::path(root) / relative, kModified);
  }

  // Atomic because the test changes it while the server, on another thread, may be reading it.
  std::atomic<long> now{1700000000};
};

TEST_F(FileServer, AnswersCarryExactHeadsAndBodies) {
  write_file("a.txt", "hello");
  touch("a.txt");
  write_file("empty.txt", "");
  start();
  // Method names are compared with their case, so "get" is refused like POST. The refusal's body
  // has 22 bytes: 21 of text and a terminating zero, which is why its length is given explicitly.
  const struct {
    const char* method;
    const char* target;
    std::string head;
    std::string body;
  } cases[] = {
      {"GET", "/a.txt", file_head_for(fs::path(root) / "a.txt", "text/plain", 5), "hello"},
      {"HEAD", "/a.txt", file_head_for(fs::path(root) / "a.txt", "text/plain", 5), ""},
      {"GET", "/missing.txt", kErrorHead, kErrorPage},
      {"HEAD", "/missing.txt", kErrorHead, ""},
      {"GET", "/empty.txt", kErrorHead, kErrorPage},
      {"GET", "/empty.txt", kErrorHead, kErrorPage}, // never cached
      {"POST", "/", "HTTP/1.1 405 Not Supported\r\nConnection: close",
       std::string("Method not supported.\0", 22)},
      {"get", "/a.txt", "HTTP/1.1 405 Not Supported\r\nConnection: close",
       std::string("Method not supported.\0", 22)},
      {"DELETE", "/a.txt", "HTTP/1.1 405 Not Supported\r\nConnection: close",
       std::string("Method not supported.\0", 22)},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target, c.method);
    EXPECT_TRUE(r.complete) << c.method << " " << c.target;
    EXPECT_EQ(r.head, c.head) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // An announced body, however large, is not read and changes nothing.
  const auto post = fendrel_test::send_request(
      port, "POST /a.txt HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nsome of the body");
  // The head is the same as for a POST without a body.
  EXPECT_EQ(post.head, "HTTP/1.1 405 Not Supported\r\nConnection: close");
}

TEST_F(FileServer, TargetsAreDecodedAndEscapesAreRefused) {
  write_file("a.txt", "plain");
  write_file("a b.txt", "blank");
  write_file("@.txt", "at");
  write_file("x%", "percent");
  write_file("x%4", "percent4");
  write_file("docs/d.txt", "doc");
  // This file lies outside the shared root, so its text would show up if one of the climbing
  // targets below got through.
  std::ofstream((base / "secret.txt").string()) << "secret";
  start();
  // "%4G" becomes 4 * 16 + 0 = 64, which is "@". Targets that name an existing file in a
  // roundabout way, with a doubled slash or a "." part, get the error page too.
  const struct {
    const char* target;
    std::string body;
  } cases[] = {
      {"/a%20b.txt", "blank"},
      {"/a+b.txt", "blank"},
      {"/%61.txt", "plain"},
      {"/%4G.txt", "at"},          // a non-hex digit counts as 0
      {"/x%", "percent"},          // a "%" without two characters stays
      {"/x%4", "percent4"},
      {"/docs%2Fd.txt", "doc"},
      {"/a.txt?x=1", kErrorPage},  // the query is part of the name
      {"/a.txt%00.png", kErrorPage},
      {"/../secret.txt", kErrorPage},
      {"/docs/../../secret.txt", kErrorPage},
      {"/docs/..%2F..%2Fsecret.txt", kErrorPage},
      {"/%2E%2E/secret.txt", kErrorPage},
      {"/docs/..", kErrorPage},
      {"//a.txt", kErrorPage},        // one file, one cache key
      {"/./a.txt", kErrorPage},
      {"/docs//d.txt", kErrorPage},
      {"/docs/%2E/d.txt", kErrorPage},
      {"http://127.0.0.1/a.txt", kErrorPage},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get(c.target).body, c.body) << c.target;

  // A target without the leading slash is never served, whoever refuses it.
  const auto r = fendrel_test::send_request(port, "GET a.txt HTTP/1.1\r\n\r\n");
  // Only the absence of the file's content is checked, since the refusal itself may take more than
  // one form.
  EXPECT_EQ(r.body.find("plain"), std::string::npos);
}

TEST_F(FileServer, ContentTypeFollowsTheExtensionWithoutCaseFolding) {
  // A name without an extension and one with an unknown extension get different types, and an
  // extension in capitals counts as unknown.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"noext", "x-application/octet-stream"},
      {"f.xyz", "application/octet-stream"},
      {"REPORT.PDF", "application/octet-stream"},
      {"report.pdf", "application/pdf"},
      {"page.html", "text/html"},
      {"pic.png", "image/png"},
  };
  for (const auto& c : cases) {
    write_file(c.name, "data");
    touch(c.name);
  }
  start();
  for (const auto& c : cases)
    EXPECT_EQ(get(std::string("/") + c.name, "HEAD").head, file_head_for(fs::path(root) / c.name, c.type, 4)) << c.name;
}

// Small files, copied into memory, go out in chunks of 8 KiB; larger ones in
// one write from their file.
TEST_F(FileServer, SmallBodiesGoOutInChunksOf8KiBAndLargeOnesInOneWrite) {
  // The limit lies at 16 KiB: 16384 bytes go out as two chunks of 8192, while one byte more
  // switches to a single write from the file. The 100-byte case needs one write in all, so the
  // head travels together with the first chunk.
  const struct {
    std::size_t size;
    std::size_t writes;
  } cases[] = {{100, 1}, {8192, 1}, {8193, 2}, {16384, 2}, {16385, 1}, {65536 * 4 + 1, 1}};
  for (const auto& c : cases) {
    // The size doubles as the seed, which lets the loop below rebuild each body.
    write_file("f" + std::to_string(c.size), random_bytes(c.size, static_cast<unsigned>(c.size)));
    touch("f" + std::to_string(c.size));
  }
  start();
  for (const auto& c : cases) {
    const std::string target = "/f" + std::to_string(c.size);
    // The counter runs on for the server's whole life, so only the difference belongs to this
    // request. That works because no other client is active.
    const std::size_t before = server->writes_completed();
    const auto r = get(target);
    EXPECT_EQ(r.body, random_bytes(c.size, static_cast<unsigned>(c.size))) << c.size;
    EXPECT_EQ(server->writes_completed() - before, c.writes) << c.size;
  }
  // HEAD: the head alone, with the length the body would have.
  const std::size_t before = server->writes_completed();
  const auto r = get("/f100", "HEAD");
  EXPECT_EQ(r.head, file_head_for(fs::path(root) / "f100", "x-application/octet-stream", 100));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(server->writes_completed() - before, 1u);
}

std::string content_length(const std::string& head) {
  const std::string label = "Content-Length: ";
  const std::size_t at = head.find(label);
  if (at == std::string::npos)
    return std::string();
  // The value starts right behind the label and runs to the next line end, or to the end of the
  // head when the field is the last one. A head without the field gave an empty string above.
  const std::size_t begin = at + label.size();
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

TEST_F(FileServer, ListingPageIsKeptSixtySecondsThenRebuilt) {
  write_file("docs/one.txt", "1");
  start();
  const auto first = get("/docs/");
  // A listing has no tag, date or ranges, unlike a file of the share.
  EXPECT_EQ(first.head, head_for("text/html", first.body.size()) + "\r\nX-Content-Type-Options: nosniff");
  EXPECT_NE(first.body.find("one.txt"), std::string::npos);
  EXPECT_EQ(content_length(first.head), std::to_string(first.body.size()));

  write_file("docs/two-longer-name.txt", "2");
  now += 60; // exactly sixty seconds old: still fresh
  // The new file is already on disk, so an equal body shows that the kept page was sent.
  EXPECT_EQ(get("/docs/").body, first.body);
  // The age is now 61 seconds, past the limit, and the next request rebuilds the page.
  now += 1;
  const auto rebuilt = get("/docs/");
  EXPECT_NE(rebuilt.body.find("two-longer-name.txt"), std::string::npos);
  EXPECT_EQ(content_length(rebuilt.head), std::to_string(rebuilt.body.size()));

  const auto head = get("/docs/", "HEAD");
  // HEAD must carry the length of the rebuilt page, not of the first one.
  EXPECT_EQ(head.head, rebuilt.head);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(get("/").body.find("docs"), std::string::npos);
}

TEST_F(FileServer, EmbeddedResourcesAreServedFromMemory) {
  // A real folder with the reserved name, to show that the embedded table does not hide files on
  // disk.
  write_file("_internal_/on-disk.txt", "disk");
  start();
  const auto* row = http::server2::resources::get_internal_resources();
  // The table ends with a row whose data is null. The loop stops there or at the match, so a
  // non-null data pointer afterwards means the icon was found.
  for (; row && row->data; ++row) {
    if (std::string(row->path) == "/icons/folder.gif")
      break;
  }
  ASSERT_TRUE(row && row->data);
  const auto icon = get("/_internal_/icons/folder.gif");
  EXPECT_EQ(icon.head, head_for("image/gif", row->size) + fendrel_test::embedded_validators(icon.body));
  // The size comes from the row because the image may contain zero bytes, which would end a plain
  // C string early.
  EXPECT_EQ(icon.body, std::string(reinterpret_cast<const char*>(row->data), row->size));
  const auto script = get("/_external_/scripts/customer.js");
  // The tag of this script is worked out from its bytes, so the expected value can be made from
  // the body just received.
  EXPECT_EQ(script.head, head_for(http::server2::mime_types::extension_to_type(".js"), script.body.size()) +
                             "\r\nETag: " +
                             http::server2::conditional::bytes_etag(script.body.data(), script.body.size()) +
                             "\r\nCache-Control: no-cache");
  EXPECT_FALSE(script.body.empty());
  // Names below /_internal_ that are not resources are looked up on disk.
  EXPECT_EQ(get("/_internal_/on-disk.txt").body, "disk");
  EXPECT_EQ(get("/_internal_/icons/none.gif").body, kErrorPage);
}

TEST_F(FileServer, ReplacedExternalFileLeavesRunningResponsesTheirBytes) {
  // Old and new content differ in letter and length, so a response that mixed the two would be
  // noticed.
  const std::string old_bytes(4 * 1024 * 1024, 'a');
  const std::string new_bytes(100 * 1024, 'b');
  std::ofstream((base / "old.js").string(), std::ios::binary) << old_bytes;
  std::ofstream((base / "new.js").string(), std::ios::binary) << new_bytes;
  std::ofstream((base / "empty.js").string(), std::ios::binary);
  // The small send buffer keeps most of the 4 MiB unsent while the client pauses, so the
  // replacement happens in the middle of the response.
  start(4, 8192);
  ASSERT_TRUE(cache->add_extern_file((base / "old.js").string(), "/scripts/customer.js"));

  raw_client slow(port, 4096);
  slow.send("GET /_external_/scripts/customer.js HTTP/1.1\r\n\r\n");
  std::string raw = slow.read(1000);
  ASSERT_EQ(raw.size(), 1000u);

  ASSERT_TRUE(cache->add_extern_file((base / "new.js").string(), "/scripts/customer.js"));
  // A missing file, an empty one and a folder are all refused, and a refusal must leave the entry
  // as it was: the request below still gets the new bytes.
  EXPECT_FALSE(cache->add_extern_file((base / "missing.js").string(), "/scripts/customer.js"));
  EXPECT_FALSE(cache->add_extern_file((base / "empty.js").string(), "/scripts/customer.js"));
  EXPECT_FALSE(cache->add_extern_file(base.string(), "/scripts/customer.js"));
  // The running response must not depend on the old path any more.
  fs::remove(base / "old.js");
  EXPECT_EQ(get("/_external_/scripts/customer.js").body, new_bytes);

  raw += slow.read();
  const auto r = fendrel_test::split(raw, slow.closed());
  EXPECT_EQ(content_length(r.head), std::to_string(old_bytes.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of megabytes of text.
  EXPECT_TRUE(r.body == old_bytes) << "body of " << r.body.size() << " bytes";
}

TEST_F(FileServer, RebuiltPageLeavesRunningResponsesTheirBytes) {
  // Two thousand long names make a page far larger than the first 1000 bytes read, so much of it
  // is still to come when the page is rebuilt.
  for (int i = 0; i < 2000; ++i)
    write_file("many/file-with-a-rather-long-name-" + std::to_string(i) + ".txt", "x");
  start(4, 8192);
  raw_client slow(port, 4096);
  slow.send("GET /many/ HTTP/1.1\r\n\r\n");
  std::string raw = slow.read(1000);
  ASSERT_EQ(raw.size(), 1000u);

  fs::remove(fs::path(root) / "many/file-with-a-rather-long-name-7.txt");
  // One second past the sixty, so the next request builds a new page while the slow client is
  // still on the old one.
  now += 61;
  const auto rebuilt = get("/many/");
  EXPECT_EQ(rebuilt.body.find("file-with-a-rather-long-name-7.txt"), std::string::npos);

  raw += slow.read();
  const auto old_page = fendrel_test::split(raw, slow.closed());
  EXPECT_EQ(content_length(old_page.head), std::to_string(old_page.body.size()));
  // The removed name and the closing tag show that the slow client got the whole old page, not a
  // mixture.
  EXPECT_NE(old_page.body.find("file-with-a-rather-long-name-7.txt"), std::string::npos);
  EXPECT_NE(old_page.body.find("</html>"), std::string::npos);
}

TEST_F(FileServer, LargeFileArrivesIntactAtManyParallelClients) {
  // The odd 123 bytes keep the size from being a multiple of the chunk size, so the last piece is
  // a short one.
  const std::string bytes = random_bytes(8 * 1024 * 1024 + 123, 7);
  write_file("big.bin", bytes);
  start();
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < 8; ++i) {
    // The threads use the test's locals by reference, so they must all be joined before the test
    // returns.
    clients.emplace_back([&] {
      const auto r = fendrel_test::get(port, "/big.bin");
      if (r.complete && r.body == bytes)
        ++intact;
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(intact, 8);
}

TEST_F(FileServer, FileTruncatedWhileCachedNeverTakesTheServerDown) {
  const std::string bytes = random_bytes(8 * 1024 * 1024, 3);
  write_file("big.bin", bytes);
  write_file("small.txt", "small");
  start(4, 8192);
  raw_client slow(port, 4096);
  slow.send("GET /big.bin HTTP/1.1\r\n\r\n");
  std::string raw = slow.read(100 * 1024);
  ASSERT_EQ(raw.size(), 100u * 1024);

  // Cutting the file takes away bytes that the head has already promised. A server that read it
  // through a mapping would get SIGBUS beyond the new end, and here that would end the test
  // process as well.
  fs::resize_file(fs::path(root) / "big.bin", 0);
  raw += slow.read();
  // The promised length can no longer be met, so closing the connection is the only way to tell
  // the client.
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(raw.size(), bytes.size());
  EXPECT_EQ(get("/small.txt").body, "small");

  // Asking again for the cut file ends that response early, nothing more.
  const auto again = get("/big.bin");
  EXPECT_TRUE(again.complete);
  EXPECT_LT(again.body.size(), bytes.size());
  EXPECT_EQ(get("/small.txt").body, "small");
  // Polled, because the server closes connections on its own thread, a little after the client has
  // seen the end.
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

// Resident file-backed memory of this process, in KiB.
long resident_file_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is eight characters long; stol skips the blanks behind it and stops at the unit.
    // Without such a line the result is -1, which the caller checks for.
    if (line.rfind("RssFile:", 0) == 0)
      return std::stol(line.substr(8));
  }
  return -1;
}

TEST_F(FileServer, SentFileDoesNotStayResidentInTheServer) {
  const std::string bytes = random_bytes(48 * 1024 * 1024 + 5, 11);
  write_file("big.bin", bytes);
  start();
  const long before = resident_file_kib();
  ASSERT_GE(before, 0);
  // The client's copy is ordinary memory and does not count as file-backed, so it does not disturb
  // the measurement.
  EXPECT_TRUE(get("/big.bin").body == bytes);
  EXPECT_TRUE(get("/big.bin").body == bytes); // sent again from the same descriptor
  // The limit is 8 MiB, well below the 48 MiB that would show if the file's pages stayed mapped in
  // and resident.
  EXPECT_LT(resident_file_kib() - before, 8 * 1024);
}

std::size_t count_in_logs(const fs::path& folder, const std::string& needle) {
  std::size_t count = 0;
  // Looks only at the folder's direct entries. A line counts once, however often it holds the
  // needle.
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path().string());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos)
        ++count;
    }
  }
  return count;
}

TEST_F(FileServer, ClientLeavingMidFileCostsOneLogLine) {
  // The log goes below this test's own base folder, so it is read back from there.
  Logger::initInstance(base.string(), "FendrelShare", false);
  write_file("big.bin", random_bytes(8 * 1024 * 1024, 5));
  touch("big.bin");
  start(4, 8192);
  {
    raw_client leaving(port, 4096);
    leaving.send("GET /big.bin HTTP/1.1\r\n\r\n");
    // Only 64 KiB of 8 MiB are taken, so the server is certain to be in the middle of the file
    // when the client goes.
    ASSERT_EQ(leaving.read(64 * 1024).size(), 64u * 1024);
    leaving.reset();
  }
  // The failed write has to be dealt with before the log is counted.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  // The file must still be served properly after the broken download.
  EXPECT_EQ(get("/big.bin", "HEAD").head, file_head_for(fs::path(root) / "big.bin", "application/octet-stream", 8 * 1024 * 1024));
  // Lines may still be waiting in memory; without the flush the count could come out too low.
  Logger::flush();
  // Exactly one: the failure is reported, but not again for each remaining piece.
  EXPECT_EQ(count_in_logs(base / "logs", "handle_chunk failed,info:"), 1u);
}

TEST_F(FileServer, StopEndsTheDownloadServiceAndTheLoopAndMayBeRepeated) {
  start();
  ASSERT_TRUE(server->network_helper);
  EXPECT_NE(server->network_helper->listener_port(), 0);
  // Stopping from a thread other than the loop's own is part of what is tested.
  std::thread stopper([this] { server->stop(); });
  stopper.join();
  // Returns only when the loop has really ended; a loop that ran on would hang the test here.
  loop.join();
  EXPECT_FALSE(server->network_helper);
  EXPECT_FALSE(server->proxy_running());
  // The second call finds the helper already gone and the loop ended, and must still return.
  server->stop();
}

TEST_F(FileServer, PoolOfZeroThreadsStillAnswers) {
  write_file("a.txt", "hello");
  // With no pool threads at all, a request must still be worked on somewhere instead of waiting
  // for ever.
  start(0);
  EXPECT_EQ(get("/a.txt").body, "hello");
}

} // namespace
