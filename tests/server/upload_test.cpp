// Uploads through PUT on a real server on loopback, with raw sockets: framing, names, refusals, broken bodies.
#include "../common/test_support.h"
#include "live_server.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using fendrel_test::header;
using fendrel_test::random_bytes;
using test_support::read_file;

namespace {

// Every entry below `folder`, as paths relative to it. Entries may vanish
// while it looks (the server removes temporary files meanwhile).
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  const std::size_t prefix = folder.string().size() + 1;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().string().substr(prefix));
    if (fs::is_symlink(it->path(), ec))
      it.disable_recursion_pending();
    ec.clear();
  }
  return out;
}

bool has_temporary(const fs::path& folder) {
  for (const auto& entry : tree(folder)) {
    if (entry.find(".fendrel-upload-") != std::string::npos)
      return true;
  }
  return false;
}

std::string status_line(const fendrel_test::response& r) {
  return r.head.substr(0, r.head.find("\r\n"));
}

// The body as chunks of the given sizes (cycled), with an extension and a trailer.
std::string chunked(const std::string& body, std::vector<std::size_t> sizes) {
  std::ostringstream out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
    out << std::hex << n << (i % 2 ? ";name=value" : "") << "\r\n" << body.substr(at, n) << "\r\n";
    at += n;
  }
  out << "0\r\nX-Trailer: yes\r\n\r\n";
  return out.str();
}

std::string percent_encoded(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && byte != '%' && byte != ' ') {
      out += c;
      continue;
    }
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::string put_head(const std::string& target, const std::string& fields) {
  return "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

std::string with_length(const std::string& target, const std::string& body) {
  return put_head(target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

class UploadTest : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    fs::create_directories(fs::path(root) / "in");
  }
  void configure_handler(http::server2::file_server& handler) override {
    handler.allow_upload(uploads);
    handler.set_share_password(password);
  }
  void configure_options(http::server2::server_options& options) override {
    options.body_timeout(1s);
  }
  void start() { start_server(4, 0, 10s); }

  fendrel_test::response put(const std::string& target, const std::string& body) {
    return fendrel_test::send_request(port, with_length(target, body));
  }

  bool uploads = true;
  std::string password;
};

TEST_F(UploadTest, StoresBodiesOfEveryFramingByteExact) {
  fs::create_directory_symlink(fs::path(root) / "in", fs::path(root) / "inlink");
  start();
  const std::string big = random_bytes(4 << 20, 1);
  const std::string name255 = std::string(251, 'n') + ".txt";
  const struct {
    const char* name;
    std::string request;
    std::string stored; // relative to the share
    std::string location;
    std::string body;
  } cases[] = {
      {"length", with_length("/in/a.txt", "hello"), "in/a.txt", "/in/a.txt", "hello"},
      {"length, 4 MiB", with_length("/in/big.bin", big), "in/big.bin", "/in/big.bin", big},
      {"chunked in odd pieces",
       put_head("/in/c.bin", "Transfer-Encoding: chunked\r\n") + chunked(big, {1, 7, 65536, 300000}),
       "in/c.bin", "/in/c.bin", big},
      {"no bytes", with_length("/in/empty", ""), "in/empty", "/in/empty", ""},
      {"no bytes, chunked", put_head("/in/empty2", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       "in/empty2", "/in/empty2", ""},
      {"Chinese and blanks", with_length("/in/%E7%85%A7%E7%89%87%20one%2Btwo.jpg", "jpg"),
       "in/照片 one+two.jpg", "/in/%E7%85%A7%E7%89%87%20one%2Btwo.jpg", "jpg"},
      {"the shared folder itself", with_length("/top.txt?x=1", "top"), "top.txt", "/top.txt", "top"},
      {"a link to a folder inside the share", with_length("/inlink/l.txt", "l"), "in/l.txt",
       "/inlink/l.txt", "l"},
      {"a name of 255 bytes", with_length("/in/" + name255, "n"), "in/" + name255, "/in/" + name255, "n"},
  };
  for (const auto& c : cases) {
    const auto r = fendrel_test::send_request(port, c.request);
    EXPECT_EQ(status_line(r), "HTTP/1.1 201 Created") << c.name << "\n" << r.head;
    EXPECT_EQ(header(r, "Location"), c.location) << c.name;
    EXPECT_NE(r.body.find("Created"), std::string::npos) << c.name;
    ASSERT_TRUE(fs::is_regular_file(fs::path(root) / c.stored)) << c.name;
    EXPECT_TRUE(read_file(fs::path(root) / c.stored) == c.body) << c.name;
  }
  EXPECT_FALSE(has_temporary(root));
}

TEST_F(UploadTest, ExpectContinueGetsTheGoAheadOnlyWhenTheBodyIsWanted) {
  start();
  fendrel_test::raw_client client(port);
  client.send(put_head("/in/e.txt", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(client.read(25, 10s), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("later");
  const auto r = fendrel_test::split(client.read(), client.closed());
  EXPECT_EQ(status_line(r), "HTTP/1.1 201 Created");
  EXPECT_EQ(read_file(fs::path(root) / "in/e.txt"), "later");

  // A refusal comes at once, without the go-ahead, and the body is never sent.
  fendrel_test::raw_client refused(port);
  refused.send(put_head("/none/e.txt", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  const std::string answer = refused.read(12, 10s);
  EXPECT_EQ(answer, "HTTP/1.1 409");
}

TEST_F(UploadTest, NeverOverwritesAndNumbersTheName) {
  write_file("in/a.txt", "first");
  write_file("in/README", "readme");
  write_file("in/.profile", "profile");
  write_file("in/a.b.tar", "tar");
  fs::create_directories(fs::path(root) / "in/photos");
  start();
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/in/a.txt", "/in/a%20%281%29.txt"},
      {"/in/a.txt", "/in/a%20%282%29.txt"},
      {"/in/README", "/in/README%20%281%29"},
      {"/in/.profile", "/in/.profile%20%281%29"},
      {"/in/a.b.tar", "/in/a.b%20%281%29.tar"},
      {"/in/photos", "/in/photos%20%281%29"},
  };
  for (const auto& c : cases) {
    const auto r = put(c.target, c.location);
    EXPECT_EQ(status_line(r), "HTTP/1.1 201 Created") << c.target;
    EXPECT_EQ(header(r, "Location"), c.location) << c.target;
  }
  EXPECT_EQ(read_file(fs::path(root) / "in/a.txt"), "first");
  EXPECT_EQ(read_file(fs::path(root) / "in/a (2).txt"), "/in/a%20%282%29.txt");
  EXPECT_EQ(read_file(fs::path(root) / "in/.profile (1)"), "/in/.profile%20%281%29");
  EXPECT_TRUE(fs::is_directory(fs::path(root) / "in/photos"));
  EXPECT_EQ(read_file(fs::path(root) / "in/photos (1)"), "/in/photos%20%281%29");
}

TEST_F(UploadTest, TwoUploadsOfOneNameAtOnceGetTwoNames) {
  start();
  const std::string one = random_bytes(300000, 2);
  const std::string two = random_bytes(300000, 3);
  fendrel_test::raw_client first(port);
  fendrel_test::raw_client second(port);
  // Both are under way before either ends.
  first.send(put_head("/in/same.bin", "Content-Length: 300000\r\n") + one.substr(0, 1000));
  second.send(put_head("/in/same.bin", "Content-Length: 300000\r\n") + two.substr(0, 1000));
  ASSERT_TRUE(fendrel_test::eventually([&] {
    int temporaries = 0;
    for (const auto& e : tree(fs::path(root) / "in"))
      temporaries += e.find(".fendrel-upload-") == 0;
    return temporaries == 2;
  }));
  first.send(one.substr(1000));
  second.send(two.substr(1000));
  const auto a = fendrel_test::split(first.read(), first.closed());
  const auto b = fendrel_test::split(second.read(), second.closed());
  ASSERT_EQ(status_line(a), "HTTP/1.1 201 Created");
  ASSERT_EQ(status_line(b), "HTTP/1.1 201 Created");
  EXPECT_EQ((std::set<std::string>{header(a, "Location"), header(b, "Location")}),
            (std::set<std::string>{"/in/same.bin", "/in/same%20%281%29.bin"}));
  const std::string a_name = header(a, "Location") == "/in/same.bin" ? "same.bin" : "same (1).bin";
  const std::string b_name = a_name == "same.bin" ? "same (1).bin" : "same.bin";
  EXPECT_TRUE(read_file(fs::path(root) / "in" / a_name) == one);
  EXPECT_TRUE(read_file(fs::path(root) / "in" / b_name) == two);
}

TEST_F(UploadTest, RefusalsStoreNothing) {
  write_file("in/file.txt", "file");
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", fs::path(root) / "out");
  fs::create_directory_symlink("/", fs::path(root) / "slash");
  // Its path only starts with the share's: outside all the same.
  fs::create_directories(base / "share2");
  fs::create_directory_symlink(base / "share2", fs::path(root) / "sibling");
  start();
  const auto before = tree(root);
  const std::string length = "Content-Length: 3\r\n";
  const struct {
    std::string target;
    std::string fields;
    const char* status;
  } cases[] = {
      {"/missing/a.txt", length, "409"},
      {"/in/file.txt/a.txt", length, "409"},
      {"/in/", length, "400"},
      {"/in/.", length, "400"},
      {"/in/..", length, "400"},
      {"/in/%2E%2E", length, "400"},
      {"/in/a%2Fb", length, "400"},
      {"/in/a%5Cb", length, "400"},
      {"/in/a%00b", length, "400"},
      {"/in/a%01b", length, "400"},
      {"/in/a%7Fb", length, "400"},
      {"/in/a%0D%0Ab", length, "400"},
      {"/in/" + std::string(256, 'x'), length, "400"},
      {"/_internal_/x.txt", length, "403"},
      {"/_internal_/icons/x.gif", length, "403"},
      {"/_external_/scripts/x.js", length, "403"},
      {"/out/x.txt", length, "403"},
      {"/slash/tmp/x.txt", length, "403"},
      {"/sibling/x.txt", length, "403"},
      {"/../x.txt", length, "403"},
      {"/in/%2E%2E/x.txt", length, "403"},
      {"/in/x.txt", "", "411"},
      {"/in/x.txt", "Content-Length: 1152921504606846976\r\n", "507"},
  };
  for (const auto& c : cases) {
    const auto r = fendrel_test::send_request(port, put_head(c.target, c.fields) + "abc");
    EXPECT_EQ(status_line(r).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.target;
    EXPECT_TRUE(r.complete) << c.target;
  }
  EXPECT_EQ(tree(root), before);
  EXPECT_TRUE(fs::is_empty(base / "outside"));
  EXPECT_TRUE(fs::is_empty(base / "share2"));
}

TEST_F(UploadTest, EveryNumberTakenIsRefusedAndLeavesNoTemporaryFile) {
  write_file("in/n.txt", "0");
  for (unsigned n = 1; n < 10000; ++n)
    std::ofstream((fs::path(root) / "in" / ("n (" + std::to_string(n) + ").txt")).string());
  start();
  EXPECT_EQ(status_line(put("/in/n.txt", "new")), "HTTP/1.1 409 Conflict");
  EXPECT_FALSE(has_temporary(fs::path(root) / "in"));
  EXPECT_EQ(read_file(fs::path(root) / "in/n.txt"), "0");
}

// Where RENAME_NOREPLACE is not supported, the hard link that stands in for
// it never replaces a file either.
TEST(UploadRename, TheHardLinkWayNeverReplaces) {
  const fs::path folder = fs::temp_directory_path() / fs::unique_path("fendrel-rename-%%%%-%%%%");
  fs::create_directories(folder);
  std::ofstream((folder / "temporary").string()) << "new bytes";
  std::ofstream((folder / "taken").string()) << "old bytes";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(http::server2::rename_no_replace(dir, "temporary", "taken", true), EEXIST);
  EXPECT_EQ(read_file(folder / "taken"), "old bytes");
  EXPECT_EQ(http::server2::rename_no_replace(dir, "temporary", "free", true), 0);
  EXPECT_EQ(read_file(folder / "free"), "new bytes");
  EXPECT_FALSE(fs::exists(folder / "temporary"));
  ::close(dir);
  fs::remove_all(folder);
}

TEST_F(UploadTest, BrokenBodiesLeaveNothingBehind) {
  start();
  const auto before = tree(root);
  const std::string head = put_head("/in/broken.bin", "Content-Length: 100000\r\n");
  {
    // Half the body, then the client leaves.
    fendrel_test::raw_client client(port);
    client.send(head + random_bytes(50000, 4));
    ASSERT_TRUE(fendrel_test::eventually([&] { return has_temporary(root); }));
    client.close();
  }
  EXPECT_TRUE(fendrel_test::eventually([&] { return tree(root) == before; }));
  {
    // The same, ended by a reset.
    fendrel_test::raw_client client(port);
    client.send(head + random_bytes(50000, 5));
    ASSERT_TRUE(fendrel_test::eventually([&] { return has_temporary(root); }));
    client.reset();
  }
  EXPECT_TRUE(fendrel_test::eventually([&] { return tree(root) == before; }));
  {
    // A stall: the server gives up after its body time limit (1 s here).
    // Meanwhile the temporary file is not listed.
    fendrel_test::raw_client client(port);
    client.send(head + "some");
    ASSERT_TRUE(fendrel_test::eventually([&] { return has_temporary(root); }));
    EXPECT_EQ(fendrel_test::get(port, "/in/").body.find(".fendrel-upload-"), std::string::npos);
    client.read(std::string::npos, 15s);
    EXPECT_TRUE(client.closed());
  }
  EXPECT_TRUE(fendrel_test::eventually([&] { return tree(root) == before; }));
  // Chunks that are not chunks: 400.
  const auto bad = fendrel_test::send_request(
      port, put_head("/in/broken.bin", "Transfer-Encoding: chunked\r\n") + "5\r\nabcde\r\nzz\r\n");
  EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(fendrel_test::eventually([&] { return tree(root) == before; }));
  // The server serves on.
  EXPECT_EQ(status_line(put("/in/ok.txt", "ok")), "HTTP/1.1 201 Created");
}

// The names uploads write to before they are complete can neither be made
// by a visitor nor read: a partial file never leaves the server.
TEST_F(UploadTest, TemporaryNamesAreNeitherStoredNorServed) {
  write_file("in/.fendrel-upload-0123456789abcdef", "partial");
  write_file(".fendrel-upload-box/inside.txt", "inside");
  write_file("in/x.fendrel-upload-y", "plain");
  start();
  const auto before = tree(root);
  const struct {
    const char* target;
    const char* status;
  } puts[] = {
      {"/in/.fendrel-upload-visitor", "HTTP/1.1 400 Bad Request"},
      {"/in/%2Efendrel-upload-visitor", "HTTP/1.1 400 Bad Request"},
      {"/.fendrel-upload-box/new.txt", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : puts)
    EXPECT_EQ(status_line(put(c.target, "abc")), c.status) << c.target;
  EXPECT_EQ(tree(root), before);
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* target :
         {"/in/.fendrel-upload-0123456789abcdef", "/in/%2Efendrel-upload-0123456789abcdef",
          "/.fendrel-upload-box/inside.txt", "/.fendrel-upload-box/", "/.fendrel-upload-box?zip"}) {
      const auto r = fendrel_test::get(port, target, method);
      EXPECT_EQ(status_line(r), "HTTP/1.1 404 Not Found") << method << " " << target;
      EXPECT_EQ(r.body.find("partial"), std::string::npos) << target;
      EXPECT_EQ(r.body.find("inside"), std::string::npos) << target;
    }
  }
  // Only a name that begins so is one.
  EXPECT_EQ(fendrel_test::get(port, "/in/x.fendrel-upload-y").body, "plain");
}

// "name (1).ext" of a long name is made to fit by shortening the name before
// the number; a name that can fit no number is refused before its body.
TEST_F(UploadTest, NumberedLongNamesFitOrAreRefusedAtOnce) {
  const std::string longest = std::string(251, 'n') + ".txt";
  std::string chinese;
  for (int i = 0; i < 83; ++i)
    chinese += "\xE6\x96\x87";
  chinese += ".txt";
  const std::string unfit = "a." + std::string(253, 'e');
  write_file("in/" + longest, "first");
  write_file("in/" + chinese, "first");
  write_file("in/" + unfit, "first");
  start();
  const struct {
    std::string name;
    std::string stored;
  } cases[] = {
      {longest, std::string(247, 'n') + " (1).txt"},
      {chinese, chinese.substr(0, 82 * 3) + " (1).txt"},
  };
  for (const auto& c : cases) {
    const auto r = put("/in/" + percent_encoded(c.name), "second");
    EXPECT_EQ(status_line(r), "HTTP/1.1 201 Created") << c.stored;
    EXPECT_EQ(read_file(fs::path(root) / "in" / c.stored), "second") << c.stored;
  }
  // The answer comes without a byte of the announced body.
  fendrel_test::raw_client client(port);
  client.send(put_head("/in/" + unfit, "Content-Length: 100000\r\n"));
  EXPECT_EQ(client.read(24, 10s), "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(has_temporary(root));
}

TEST_F(UploadTest, ListingPageShowsTheNewFileAtTheNextRequest) {
  write_file(".fendrel-upload-leftover", "x");
  start();
  for (const char* page : {"/in/", "/in", "/"})
    EXPECT_EQ(fendrel_test::get(port, page).body.find("fresh.txt"), std::string::npos) << page;
  EXPECT_EQ(fendrel_test::get(port, "/").body.find(".fendrel-upload-"), std::string::npos);
  ASSERT_EQ(status_line(put("/in/fresh.txt", "new")), "HTTP/1.1 201 Created");
  ASSERT_EQ(status_line(put("/fresh.txt", "new")), "HTTP/1.1 201 Created");
  for (const char* page : {"/in/", "/in", "/"})
    EXPECT_NE(fendrel_test::get(port, page).body.find("fresh.txt"), std::string::npos) << page;
  EXPECT_EQ(fendrel_test::get(port, "/in/fresh.txt").body, "new");
}

TEST_F(UploadTest, OptionsTellsWhatIsAllowed) {
  start();
  const auto r = fendrel_test::get(port, "/in/", "OPTIONS");
  EXPECT_EQ(status_line(r), "HTTP/1.1 204 No Content");
  EXPECT_EQ(header(r, "Allow"), "GET, HEAD, PUT, OPTIONS");
  EXPECT_TRUE(r.body.empty());
}

TEST_F(UploadTest, OffByDefaultEveryAnswerStaysAsBefore) {
  uploads = false;
  start();
  const auto refused = fendrel_test::get(port, "/in/x.txt", "DELETE");
  ASSERT_EQ(status_line(refused), "HTTP/1.1 405 Not Supported");
  for (const char* method : {"PUT", "OPTIONS", "POST"}) {
    const auto r = fendrel_test::send_request(
        port, std::string(method) + " /in/x.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(r.head, refused.head) << method;
    EXPECT_EQ(r.body, refused.body) << method;
  }
  EXPECT_FALSE(fs::exists(fs::path(root) / "in/x.txt"));
}

TEST_F(UploadTest, SharePasswordGuardsPutAndOptions) {
  password = "pw";
  start();
  // "Basic " + base64("u:pw")
  const std::string good = "Authorization: Basic dTpwdw==\r\n";
  EXPECT_EQ(status_line(put("/in/x.txt", "abc")).substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(status_line(fendrel_test::get(port, "/in/", "OPTIONS")).substr(0, 12), "HTTP/1.1 401");
  EXPECT_FALSE(fs::exists(fs::path(root) / "in/x.txt"));
  const auto stored = fendrel_test::send_request(
      port, put_head("/in/x.txt", good + "Content-Length: 3\r\n") + "abc");
  EXPECT_EQ(status_line(stored), "HTTP/1.1 201 Created");
  const auto options = fendrel_test::send_request(port, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good + "\r\n");
  EXPECT_EQ(status_line(options), "HTTP/1.1 204 No Content");
}

// A full disk: a small tmpfs in a mount namespace of this test process alone.
TEST_F(UploadTest, FullDiskAnswers507AndKeepsServing) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here (needs root): " << std::strerror(errno);
  if (::mount("fendrel-upload", root.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  fs::create_directories(fs::path(root) / "in");
  start();
  // Chunked: no length to refuse it by in advance.
  const std::string body = random_bytes(4 << 20, 6);
  const auto r = fendrel_test::send_request(
      port, put_head("/in/huge.bin", "Transfer-Encoding: chunked\r\n") + chunked(body, {65536}));
  EXPECT_EQ(status_line(r), "HTTP/1.1 507 Insufficient Storage");
  EXPECT_TRUE(fendrel_test::eventually([&] { return tree(root) == std::set<std::string>{"in"}; }));
  EXPECT_EQ(status_line(put("/in/small.txt", "small")), "HTTP/1.1 201 Created");
  EXPECT_EQ(fendrel_test::get(port, "/in/small.txt").body, "small");
  server->stop();
  loop.join();
  server.reset();
  ::umount2(root.c_str(), MNT_DETACH);
}

TEST(UploadNames, NumberingKeepsTheExtension) {
  using http::server2::upload_service;
  const struct {
    const char* name;
    unsigned n;
    const char* expected;
  } cases[] = {
      {"a.txt", 0, "a.txt"},   {"a.txt", 1, "a (1).txt"},     {"a.b.c", 12, "a.b (12).c"},
      {"README", 2, "README (2)"}, {".bashrc", 1, ".bashrc (1)"}, {"end.", 1, "end (1)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upload_service::numbered_name(c.name, c.n), c.expected) << c.name;
  // Shortened before the number, on a character boundary, to fit 255 bytes;
  // empty when no name can hold the number.
  std::string e_acute;
  for (int i = 0; i < 125; ++i)
    e_acute += "\xC3\xA9";
  const struct {
    std::string name;
    unsigned n;
    std::string expected;
  } long_cases[] = {
      {std::string(251, 'n') + ".txt", 1, std::string(247, 'n') + " (1).txt"},
      {std::string(251, 'n') + ".txt", 10000, std::string(243, 'n') + " (10000).txt"},
      {std::string(255, 'n'), 2, std::string(251, 'n') + " (2)"},
      {e_acute + ".txt", 1, e_acute.substr(0, 246) + " (1).txt"},
      {"a." + std::string(253, 'e'), 1, ""},
  };
  for (const auto& c : long_cases)
    EXPECT_EQ(upload_service::numbered_name(c.name, c.n), c.expected) << c.name.size() << " " << c.n;
}

} // namespace
