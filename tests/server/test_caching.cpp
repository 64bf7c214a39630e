// Validators and caching rules: ETag, Cache-Control, 304 Not Modified,
// If-Range with tags, and the share password in front of all of them.
#include "server/files/conditional.h"
#include "server/server.h"

#include "../common/test_support.h"
#include "live_server.h"
#include "run_program.h"
#include "test_client.h"
#include "validators.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
namespace conditional = http::server2::conditional;
using test_support::read_file;

namespace {

constexpr std::time_t kModified = 784111777;
const char kModifiedText[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// The value of a head's field, or "" when absent.
std::string field(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos)
    return std::string();
  const auto begin = at + key.size();
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class Caching : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    put("notes.txt", "first version of the notes");
    put("big.bin", std::string(100000, 'b'));
    write_file("folder/inside.txt", "x");
  }

  void put(const std::string& relative, const std::string& content) {
    write_file(relative, content);
    fs::last_write_time(fs::path(root) / relative, kModified);
  }

  std::string file_tag(const std::string& relative) {
    return fendrel_test::file_tag((fs::path(root) / relative).string());
  }

  fendrel_test::response ask(const std::string& target, const std::string& fields,
                             const std::string& method = "GET") {
    auto answer = fendrel_test::send_request(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                       fields + "\r\n");
    // Nothing this server sends may be kept by shared caches as public.
    EXPECT_EQ(std::string::npos, answer.head.find("public")) << answer.head;
    return answer;
  }

  // Runs curl with `args`; the body goes to `out`. Returns the head.
  std::string curl(std::vector<std::string> args, const fs::path& out) {
    const fs::path head = base / "curl-head.txt";
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "60", "-D", head.string(),
                                     "-o", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fendrel_test::run_program(argv);
    return read_file(head);
  }
};

// A 304 carries the validators and caching rule of the 200, and nothing of a body.
void expect_not_modified(const fendrel_test::response& answer, const fendrel_test::response& whole) {
  EXPECT_EQ("HTTP/1.1 304 Not Modified", status_line(answer.head)) << answer.head;
  EXPECT_TRUE(answer.body.empty());
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(field(whole.head, "ETag"), field(answer.head, "ETag"));
  EXPECT_EQ(field(whole.head, "Cache-Control"), field(answer.head, "Cache-Control"));
  EXPECT_EQ(field(whole.head, "Last-Modified"), field(answer.head, "Last-Modified"));
  EXPECT_EQ("", field(answer.head, "Content-Length"));
  EXPECT_EQ("", field(answer.head, "Content-Type"));
}

TEST_F(Caching, EachKindOfEntryCarriesItsValidatorsAndCachingRule) {
  start_server(2, 0, 30s);
  const auto icon = ask("/_internal_/icons/folder.gif", "");
  const auto jquery = ask("/_internal_/scripts/jquery-1.11.1.min.js", "");
  const auto script = ask("/_external_/scripts/customer.js", "");
  const auto file = ask("/notes.txt", "");
  const auto listing = ask("/folder/", "");
  for (const auto* embedded : {&icon, &jquery}) {
    EXPECT_EQ("max-age=86400", field(embedded->head, "Cache-Control"));
    EXPECT_EQ(conditional::bytes_etag(embedded->body.data(), embedded->body.size()),
              field(embedded->head, "ETag"));
    EXPECT_EQ(34u, field(embedded->head, "ETag").size()); // 32 hex digits in quotes
  }
  EXPECT_NE(field(icon.head, "ETag"), field(jquery.head, "ETag"));
  EXPECT_EQ("no-cache", field(script.head, "Cache-Control"));
  EXPECT_EQ(conditional::bytes_etag(script.body.data(), script.body.size()), field(script.head, "ETag"));

  EXPECT_EQ(file_tag("notes.txt"), field(file.head, "ETag"));
  EXPECT_EQ(kModifiedText, field(file.head, "Last-Modified"));
  EXPECT_EQ("no-cache", field(file.head, "Cache-Control"));

  // Listing pages keep their head: no validators, nothing to keep.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(listing.body.size()) + "\r\nX-Content-Type-Options: nosniff",
            listing.head);
  EXPECT_EQ(listing.head, ask("/folder/", "If-None-Match: *\r\n").head);

  // A page file downloaded from a service may be replaced again: asked for
  // every time, small (in memory) or large (kept as a descriptor).
  for (std::size_t size : {std::size_t(3000), std::size_t(100000)}) {
    const std::string downloaded = (base / "downloaded.js").string();
    std::ofstream(downloaded, std::ios::binary) << std::string(size, 'j');
    ASSERT_TRUE(cache->add_extern_file(downloaded, "/scripts/customer.js"));
    const auto replaced = ask("/_external_/scripts/customer.js", "");
    EXPECT_EQ(size, replaced.body.size());
    EXPECT_EQ("no-cache", field(replaced.head, "Cache-Control")) << size;
    EXPECT_FALSE(field(replaced.head, "ETag").empty()) << size;
  }

  // The same tags from a second server over the same bytes.
  const std::string icon_tag = field(icon.head, "ETag");
  server->stop();
  loop.join();
  server.reset();
  start_server(2, 0, 30s);
  EXPECT_EQ(icon_tag, field(ask("/_internal_/icons/folder.gif", "").head, "ETag"));
  EXPECT_EQ(file_tag("notes.txt"), field(ask("/notes.txt", "").head, "ETag"));
}

TEST_F(Caching, MatchingConditionsAnswerNotModifiedAndOthersTheWholeBody) {
  start_server(2, 0, 30s);
  const auto icon = ask("/_internal_/icons/folder.gif", "");
  const auto script = ask("/_external_/scripts/customer.js", "");
  const auto file = ask("/notes.txt", "");
  const std::string icon_tag = field(icon.head, "ETag");
  const std::string file_tag = field(file.head, "ETag");
  const struct {
    const char* name;
    const fendrel_test::response& whole;
    std::string target;
    std::string fields;
    bool not_modified;
  } cases[] = {
      {"embedded, its tag", icon, "/_internal_/icons/folder.gif", "If-None-Match: " + icon_tag, true},
      {"embedded, weak form", icon, "/_internal_/icons/folder.gif", "If-None-Match: W/" + icon_tag, true},
      {"embedded, in a list", icon, "/_internal_/icons/folder.gif",
       "If-None-Match: \"abc\", " + icon_tag, true},
      {"embedded, over two lines", icon, "/_internal_/icons/folder.gif",
       "If-None-Match: \"abc\"\r\nIf-None-Match: " + icon_tag, true},
      {"embedded, any", icon, "/_internal_/icons/folder.gif", "If-None-Match: *", true},
      {"embedded, another tag", icon, "/_internal_/icons/folder.gif", "If-None-Match: \"abc\"", false},
      {"embedded, the tag unquoted", icon, "/_internal_/icons/folder.gif",
       "If-None-Match: " + icon_tag.substr(1, icon_tag.size() - 2), false},
      {"embedded, another's tag", icon, "/_internal_/icons/folder.gif",
       "If-None-Match: " + file_tag, false},
      {"embedded, a date but no date of its own", icon, "/_internal_/icons/folder.gif",
       "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", false},
      {"page script, its tag", script, "/_external_/scripts/customer.js",
       "If-None-Match: " + field(script.head, "ETag"), true},
      {"file, its tag", file, "/notes.txt", "If-None-Match: " + file_tag, true},
      {"file, its date", file, "/notes.txt", std::string("If-Modified-Since: ") + kModifiedText, true},
      {"file, a later date", file, "/notes.txt", "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT", true},
      {"file, a second earlier", file, "/notes.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT",
       false},
      {"file, the old date form", file, "/notes.txt",
       "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"file, the C date form", file, "/notes.txt", "If-Modified-Since: Sun Nov  6 08:49:37 1994", true},
      {"file, no date", file, "/notes.txt", "If-Modified-Since: yesterday", false},
      {"file, a tag that differs beats a date that matches", file, "/notes.txt",
       "If-None-Match: \"1-2-3\"\r\nIf-Modified-Since: " + std::string(kModifiedText), false},
      {"file, a matching tag beats a date that does not", file, "/notes.txt",
       "If-None-Match: " + file_tag + "\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT", true},
      {"file, its tag with a range", file, "/notes.txt", "If-None-Match: " + file_tag + "\r\nRange: bytes=0-4",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(c.target, c.fields + "\r\n");
    if (c.not_modified) {
      expect_not_modified(answer, c.whole);
      expect_not_modified(ask(c.target, c.fields + "\r\n", "HEAD"), c.whole);
    } else {
      EXPECT_EQ(c.whole.head, answer.head);
      EXPECT_EQ(c.whole.body, answer.body);
    }
  }
}

TEST_F(Caching, AFileRewrittenAfterItsTagWasTakenIsSentAgain) {
  start_server(2, 0, 30s);
  const auto before = ask("/notes.txt", "");
  ASSERT_EQ("first version of the notes", before.body);
  const std::string old_tag = field(before.head, "ETag");

  // The same size, in place, so only the modification time tells.
  std::ofstream((fs::path(root) / "notes.txt").string(), std::ios::binary | std::ios::in)
      << "later version of the notes";
  fs::last_write_time(fs::path(root) / "notes.txt", kModified + 60);
  // The cache compares a file with the disk once its last look is a second old.
  ::usleep(1200 * 1000);
  const auto after = ask("/notes.txt", "If-None-Match: " + old_tag + "\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(after.head));
  EXPECT_EQ("later version of the notes", after.body);
  EXPECT_EQ(file_tag("notes.txt"), field(after.head, "ETag"));
  EXPECT_NE(old_tag, field(after.head, "ETag"));
  // And the new tag is the one that answers 304 now.
  expect_not_modified(ask("/notes.txt", "If-None-Match: " + field(after.head, "ETag") + "\r\n"), after);
}

TEST_F(Caching, IfRangeTakesTheCurrentTagOrDateAndAnythingElseGetsTheWholeFile) {
  start_server(2, 0, 30s);
  const auto whole = ask("/big.bin", "");
  const std::string tag = field(whole.head, "ETag");
  const struct {
    std::string if_range;
    bool part;
  } cases[] = {
      {tag, true},
      {kModifiedText, true},
      {"W/" + tag, false},                          // weak tags never match for ranges
      {"\"" + std::string(20, '0') + "\"", false},  // a stale tag
      {"Sun, 06 Nov 1994 08:49:38 GMT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range);
    const auto answer = ask("/big.bin", "Range: bytes=10-19\r\nIf-Range: " + c.if_range + "\r\n");
    if (c.part) {
      EXPECT_EQ("HTTP/1.1 206 Partial Content", status_line(answer.head));
      EXPECT_EQ(std::string(10, 'b'), answer.body);
      EXPECT_EQ(tag, field(answer.head, "ETag"));
    } else {
      EXPECT_EQ(whole.head, answer.head);
      EXPECT_EQ(100000u, answer.body.size());
    }
  }
}

// A tag names the file without telling its place on the disk: no inode
// number in it, and two files alike in size and time still differ.
TEST_F(Caching, FileTagsHideTheInodeAndStillTellFilesApart) {
  put("twin.txt", "first version of the notes");
  start_server(2, 0, 30s);
  const std::string tag = field(ask("/notes.txt", "").head, "ETag");
  const std::string twin = field(ask("/twin.txt", "").head, "ETag");
  struct stat st {};
  ASSERT_EQ(0, ::stat((fs::path(root) / "notes.txt").c_str(), &st));
  char inode[32];
  std::snprintf(inode, sizeof inode, "\"%llx-", static_cast<unsigned long long>(st.st_ino));
  EXPECT_NE(0u, tag.size());
  EXPECT_EQ(std::string::npos, tag.find(inode)) << tag;
  EXPECT_NE(tag, twin);
  // The size and the time keep their places after the digest.
  char rest[64];
  std::snprintf(rest, sizeof rest, "-%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(kModified) * 1000000000ull);
  EXPECT_EQ(tag.size() - std::strlen(rest), tag.rfind(rest)) << tag;
  EXPECT_EQ(tag.substr(tag.size() - std::strlen(rest)), twin.substr(twin.size() - std::strlen(rest)));
}

// Rewritten in place right after it was served, within the cache's quiet
// second: the old tag must neither splice new bytes into a range nor get 304.
TEST_F(Caching, ConditionsLookAtTheDiskBeforeTheyCompare) {
  start_server(2, 0, 30s);
  const std::string old_tag = field(ask("/notes.txt", "").head, "ETag");
  std::ofstream((fs::path(root) / "notes.txt").string(), std::ios::binary | std::ios::in)
      << "later version of the notes";
  fs::last_write_time(fs::path(root) / "notes.txt", kModified + 60);
  const struct {
    const char* name;
    std::string fields;
  } cases[] = {
      {"If-Range with the old tag", "Range: bytes=0-4\r\nIf-Range: " + old_tag},
      {"If-None-Match with the old tag", "If-None-Match: " + old_tag},
      {"If-Range with the old date", std::string("Range: bytes=0-4\r\nIf-Range: ") + kModifiedText},
  };
  for (const auto& c : cases) {
    const auto answer = ask("/notes.txt", c.fields + "\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(answer.head)) << c.name;
    EXPECT_EQ("later version of the notes", answer.body) << c.name;
  }
}

// A date names one version only once the file is a second older than the
// answer: a file written this second may be written again within it.
TEST_F(Caching, ADateOfThisSecondDoesNotValidateARange) {
  write_file("fresh.txt", "written just now");
  start_server(2, 0, 30s);
  const auto whole = ask("/fresh.txt", "");
  const auto answer = ask("/fresh.txt", "Range: bytes=0-6\r\nIf-Range: " + field(whole.head, "Last-Modified") + "\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(answer.head));
  EXPECT_EQ("written just now", answer.body);
  // Its tag still does.
  const auto part = ask("/fresh.txt", "Range: bytes=0-6\r\nIf-Range: " + field(whole.head, "ETag") + "\r\n");
  EXPECT_EQ("HTTP/1.1 206 Partial Content", status_line(part.head));
  EXPECT_EQ("written", part.body);
}

TEST_F(Caching, CurlKeepsTheTagAndTheDateAndGetsNotModified) {
  start_server(2, 0, 30s);
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const fs::path tags = base / "etags.txt";
  const fs::path out = base / "out";
  std::string head = curl({"--etag-save", tags.string(), address + "/_internal_/styles/format.css"}, out);
  ASSERT_NE(std::string::npos, head.find("HTTP/1.1 200 OK")) << head;
  const std::string size = field(head, "Content-Length");

  fs::remove(out);
  head = curl({"--etag-compare", tags.string(), address + "/_internal_/styles/format.css"}, out);
  EXPECT_NE(std::string::npos, head.find("HTTP/1.1 304 Not Modified")) << head;
  EXPECT_EQ("", read_file(out)); // no body, so curl wrote nothing

  // -z with a file: If-Modified-Since from that file's time.
  const fs::path copy = base / "notes-copy.txt";
  std::ofstream(copy.string()) << "copy";
  fs::last_write_time(copy, kModified);
  head = curl({"-z", copy.string(), address + "/notes.txt"}, out);
  EXPECT_NE(std::string::npos, head.find("HTTP/1.1 304 Not Modified")) << head;
  fs::last_write_time(copy, kModified - 1);
  head = curl({"-z", copy.string(), address + "/notes.txt"}, out);
  EXPECT_NE(std::string::npos, head.find("HTTP/1.1 200 OK")) << head;
  EXPECT_EQ("first version of the notes", read_file(out));
}

class ProtectedCaching : public Caching {
protected:
  void configure_handler(http::server2::file_server& h) override { h.set_share_password("open-sesame"); }
  // "visitor:open-sesame"
  const std::string credentials = "Authorization: Basic dmlzaXRvcjpvcGVuLXNlc2FtZQ==\r\n";
};

TEST_F(ProtectedCaching, NotModifiedNeedsThePasswordLikeEverythingElse) {
  start_server(2, 0, 30s);
  for (const char* target : {"/_internal_/icons/folder.gif", "/_external_/scripts/customer.js", "/notes.txt"}) {
    SCOPED_TRACE(target);
    const auto whole = ask(target, credentials);
    ASSERT_EQ("HTTP/1.1 200 OK", status_line(whole.head));
    const std::string tag = "If-None-Match: " + field(whole.head, "ETag") + "\r\n";
    const auto refused = ask(target, tag);
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status_line(refused.head));
    EXPECT_EQ("", field(refused.head, "ETag"));
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status_line(ask(target, tag + "If-Modified-Since: " +
                                                                           kModifiedText + "\r\n").head));
    expect_not_modified(ask(target, tag + credentials), whole);
  }
}

} // namespace
