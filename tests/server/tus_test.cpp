// Resumable uploads and new folders on a real server on loopback, with raw sockets: the protocol, cuts, restarts, expiry.
#include "../common/test_support.h"
#include "live_server.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <random>
#include <regex>
#include <string>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using fendrel_test::header;
using fendrel_test::random_bytes;
using test_support::read_file;

namespace {

// Standard base64 with padding, taking three bytes at a time and then a tail of one or two. For
// "x" (0x78) the tail gives v = 0x780000, so the digits are 30 and 0 and the result is "eA==". An
// empty input gives an empty string.
std::string base64(const std::string& in) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for UTF-8 names: where char is signed, a byte above 127 would turn negative
    // and v >> 18 would index far outside digits.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

std::string status_of(const fendrel_test::response& r) {
  // "HTTP/1.1 204 No Content" has its first space at 8, so the code is the three characters from
  // 9. Without the npos check, npos + 1 would wrap to 0 and return the first three characters of
  // the head.
  const std::size_t space = r.head.find(' ');
  return space == std::string::npos ? std::string() : r.head.substr(space + 1, 3);
}

// Builds the raw text of one request. Each entry in fields must bring its own "\r\n".
// Content-Length is added only for a non-empty body, so a caller that needs a zero length, chunks,
// or a length larger than what it sends puts that field in itself and appends the bytes after the
// returned text.
std::string request(const std::string& method, const std::string& target, const std::string& fields,
                    const std::string& body = std::string(), bool resumable = true) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (resumable ? "Tus-Resumable: 1.0.0\r\n" : "") + fields +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

// The file name travels as base64, so slashes, line breaks and UTF-8 reach the server's name check
// without breaking the request head. The filetype entry stands first, so the server has to pick
// filename out of a list.
std::string creation(const std::string& folder, std::uint64_t length, const std::string& name) {
  return request("POST", folder + "?tus",
                 "Upload-Length: " + std::to_string(length) + "\r\nUpload-Metadata: filetype dGV4dC9wbGFpbg==,filename " +
                     base64(name) + "\r\nContent-Length: 0\r\n");
}

std::string patch_fields(std::uint64_t offset) {
  return "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(offset) + "\r\n";
}

// True when any entry below folder, at any depth, has a name that begins with the temporary
// prefix. That covers an upload's data file and the ".info" beside it, since both begin alike.
bool has_upload_files(const fs::path& folder) {
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (it->path().filename().string().find(".fendrel-upload-") == 0)
      return true;
  }
  return false;
}

// Fixture for the resumable protocol. A test prepares files below root, may change uploads, and
// then calls start() itself; the helpers below talk to the running server over port.
class TusTest : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    fs::create_directories(fs::path(root) / "in");
  }
  void configure_handler(http::server2::file_server& handler) override { handler.allow_upload(uploads); }
  // Shorter than the 5 seconds that the stalled-client test waits for its late answer.
  void configure_options(http::server2::server_options& options) override { options.body_timeout(2s); }
  void start() { start_server(4, 0, 10s); }
  // Replaces the server, its handler and its cache by new ones over the same root, so an upload
  // can go on only from what is on disk. The loop is stopped and joined before anything is
  // destroyed, and the server goes before the handler and cache it was started with. Upload URLs
  // are paths without host or port, so they can be used again afterwards.
  void restart() {
    server->stop();
    loop.join();
    server.reset();
    handler.reset();
    cache.reset();
    start();
  }

  fendrel_test::response send(const std::string& raw) { return fendrel_test::send_request(port, raw); }

  // The upload's own URL, from a creation that must succeed.
  std::string create(const std::string& folder, std::uint64_t length, const std::string& name) {
    const auto r = send(creation(folder, length, name));
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot stand in
    // a function that returns a string. After a failed creation the test goes on with whatever
    // Location held.
    EXPECT_EQ(status_of(r), "201") << r.head;
    return header(r, "Location");
  }
  fendrel_test::response patch(const std::string& url, std::uint64_t offset, const std::string& body) {
    // request() leaves out Content-Length for an empty body, so it is given here.
    return send(request("PATCH", url, patch_fields(offset) + (body.empty() ? "Content-Length: 0\r\n" : ""), body));
  }
  // The offset as the server reports it in answer to a new HEAD, kept as text. Tests also call it
  // while a PATCH is still running, to see how much has arrived.
  std::string offset_of(const std::string& url) {
    return header(send(request("HEAD", url, "")), "Upload-Offset");
  }

  // Passed to the handler by configure_handler, so a test that wants uploads off changes it before
  // start().
  bool uploads = true;
};

// Walks one upload from discovery to landing: creation, HEAD at offset 0, a first piece of 1 MiB,
// then the other 2 MiB. The target name is taken beforehand, so the finished file has to step
// aside to a numbered name and leave the old one as it was.
TEST_F(TusTest, UploadsInPiecesAndLandsLikePut) {
  write_file("in/照片.txt", "already there");
  start();
  // Sent without Tus-Resumable: a client asks here which versions there are, so it must be
  // answered before one is agreed.
  const auto options = send(request("OPTIONS", "/in/?tus", "", "", false));
  EXPECT_EQ(status_of(options), "204");
  EXPECT_EQ(header(options, "Tus-Resumable"), "1.0.0");
  EXPECT_EQ(header(options, "Tus-Version"), "1.0.0");
  EXPECT_EQ(header(options, "Tus-Extension"), "creation,termination,expiration");
  EXPECT_GT(std::stoull(header(options, "Tus-Max-Size")), 0u);

  const std::string content = random_bytes(3 << 20, 7);
  const auto created = send(creation("/in/", content.size(), "照片.txt"));
  ASSERT_EQ(status_of(created), "201") << created.head;
  const std::string url = header(created, "Location");
  EXPECT_EQ(url.substr(0, 9), "/in/?tus=");
  // "/in/?tus=" is 9 characters and the id 32, so 41 in all.
  EXPECT_EQ(url.size(), 9u + 32u);
  EXPECT_NE(header(created, "Upload-Expires").find(" GMT"), std::string::npos);
  EXPECT_EQ(header(created, "Tus-Resumable"), "1.0.0");

  const auto head = send(request("HEAD", url, ""));
  EXPECT_EQ(status_of(head), "200");
  EXPECT_EQ(header(head, "Upload-Offset"), "0");
  EXPECT_EQ(header(head, "Upload-Length"), std::to_string(content.size()));
  EXPECT_EQ(header(head, "Cache-Control"), "no-store");

  const auto first = patch(url, 0, content.substr(0, 1 << 20));
  EXPECT_EQ(status_of(first), "204") << first.head;
  EXPECT_EQ(header(first, "Upload-Offset"), std::to_string(1 << 20));
  EXPECT_EQ(header(first, "Tus-Resumable"), "1.0.0");
  EXPECT_EQ(offset_of(url), std::to_string(1 << 20));
  // Unfinished: hidden from the listing, nothing at the name yet.
  EXPECT_EQ(fendrel_test::get(port, "/in/").body.find(".fendrel-upload"), std::string::npos);
  EXPECT_EQ(read_file(fs::path(root) / "in/照片.txt"), "already there");

  const auto last = patch(url, 1 << 20, content.substr(1 << 20));
  EXPECT_EQ(status_of(last), "204") << last.head;
  EXPECT_EQ(header(last, "Upload-Offset"), std::to_string(content.size()));
  // The number goes before the extension, and the path comes back percent-encoded: three escapes
  // for each of the two characters, %20 for the space, %28 and %29 for the brackets.
  EXPECT_EQ(header(last, "Content-Location"), "/in/%E7%85%A7%E7%89%87%20%281%29.txt");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
  EXPECT_TRUE(read_file(fs::path(root) / "in/照片 (1).txt") == content);
  EXPECT_EQ(read_file(fs::path(root) / "in/照片.txt"), "already there");
  EXPECT_FALSE(has_upload_files(root));
  EXPECT_NE(fendrel_test::get(port, "/in/").body.find("%E7%85%A7%E7%89%87%20%281%29.txt"), std::string::npos);
  // Landing ends the upload: its id is no longer known, although the file is there.
  EXPECT_EQ(status_of(send(request("HEAD", url, ""))), "404");

  // An empty file lands at its creation.
  const auto empty = send(creation("/in", 0, "empty.txt"));
  // The target here was "/in?tus", without the slash after the folder; the reported location is
  // still inside /in/. No PATCH is needed for length 0.
  EXPECT_EQ(status_of(empty), "201");
  EXPECT_EQ(header(empty, "Content-Location"), "/in/empty.txt");
  EXPECT_TRUE(fs::is_regular_file(fs::path(root) / "in/empty.txt"));
  EXPECT_FALSE(has_upload_files(root));
}

// Runs a table of bad requests against a server that holds one open upload, then checks that this
// upload and the folders are unchanged. The upload is terminated at the end.
TEST_F(TusTest, RefusalsAnswerTheirStatusAndWriteNothing) {
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", fs::path(root) / "out");
  start();
  // Stands at 5 of 10 bytes during the whole table, which is what the offsets in the PATCH cases
  // are measured against.
  const std::string url = create("/in/", 10, "a.txt");
  ASSERT_EQ(patch(url, 0, "12345").head.substr(9, 3), "204");
  // Has the form of a real id, 32 hex digits, but was not handed out, so it tests the lookup and
  // not the syntax check.
  const std::string unknown = "/in/?tus=0123456789abcdef0123456789abcdef";
  // Valid metadata, so that the cases using it are refused for the reason they name and not for a
  // missing file name.
  const std::string meta = "Upload-Metadata: filename " + base64("ok.txt") + "\r\n";
  // With 5 bytes held, offset 3 is stale and 7 is ahead, and both conflict. Six bytes from 5 would
  // reach 11, past the length of 10; in the chunked case no total is declared, so that shows only
  // as the chunks come in. "id in another folder" drops the first four characters of the URL,
  // "/in/", and asks for the same id at the top folder.
  const struct {
    const char* name;
    // The complete raw request. "not base64" is made by finding "eA==", the encoded "x", and
    // putting four exclamation marks in its place, which keeps the rest of the head valid.
    std::string request;
    const char* status;
  } cases[] = {
      {"no Tus-Resumable", request("POST", "/in/?tus", "Upload-Length: 1\r\n" + meta, "", false), "412"},
      {"another version", request("POST", "/in/?tus", "Tus-Resumable: 0.2.2\r\nUpload-Length: 1\r\n" + meta, "", false), "412"},
      {"no length", request("POST", "/in/?tus", meta), "400"},
      {"deferred length", request("POST", "/in/?tus", "Upload-Defer-Length: 1\r\n" + meta), "400"},
      {"length not a number", request("POST", "/in/?tus", "Upload-Length: -1\r\n" + meta), "400"},
      {"no metadata", request("POST", "/in/?tus", "Upload-Length: 1\r\n"), "400"},
      {"no file name", request("POST", "/in/?tus", "Upload-Length: 1\r\nUpload-Metadata: filetype dGV4dA==\r\n"), "400"},
      {"not base64", creation("/in/", 1, "x").replace(creation("/in/", 1, "x").find(base64("x")), 4, "!!!!"), "400"},
      {"a slash", creation("/in/", 1, "a/b"), "400"},
      {"dot dot", creation("/in/", 1, ".."), "400"},
      {"a control byte", creation("/in/", 1, "a\nb"), "400"},
      {"a temporary name", creation("/in/", 1, ".fendrel-upload-x"), "400"},
      {"larger than the disk", creation("/in/", 1ull << 62, "big"), "413"},
      {"missing folder", creation("/none/", 1, "a"), "409"},
      {"reserved folder", creation("/_internal_/", 1, "a"), "403"},
      {"reserved folder 2", creation("/_external_/scripts/", 1, "a"), "403"},
      {"outside through a link", creation("/out/", 1, "a"), "403"},
      {"dot dot in the folder", creation("/in/../", 1, "a"), "403"},
      {"unknown id", request("HEAD", unknown, ""), "404"},
      {"malformed id", request("HEAD", "/in/?tus=../../x", ""), "404"},
      {"id in another folder", request("HEAD", "/" + url.substr(4), ""), "404"},
      {"patch without the version", request("PATCH", url, patch_fields(5), "67", false), "412"},
      {"wrong content type", request("PATCH", url, "Content-Type: text/plain\r\nUpload-Offset: 5\r\n", "67"), "415"},
      {"no offset", request("PATCH", url, "Content-Type: application/offset+octet-stream\r\n", "67"), "400"},
      {"stale offset", request("PATCH", url, patch_fields(3), "45"), "409"},
      {"offset ahead", request("PATCH", url, patch_fields(7), "89"), "409"},
      {"past the length", request("PATCH", url, patch_fields(5), "678901"), "400"},
      {"chunked past the length",
       request("PATCH", url, patch_fields(5) + "Transfer-Encoding: chunked\r\n") + "3\r\n678\r\n3\r\n901\r\n0\r\n\r\n",
       "400"},
      {"patch of an unknown id", request("PATCH", unknown, patch_fields(0), "1"), "404"},
      {"delete of an unknown id", request("DELETE", unknown, ""), "404"},
      {"another method on the endpoint", request("PUT", "/in/?tus", "", "x"), "405"},
  };
  // The cases share one server and one open upload, so a refusal that moved the offset would also
  // upset the PATCH cases after it.
  for (const auto& c : cases) {
    const auto r = send(c.request);
    EXPECT_EQ(status_of(r), c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(header(r, "Tus-Resumable"), "1.0.0") << c.name;
    // Converted to std::string because == on two char pointers compares addresses. A version
    // refusal must also tell the client which version would be accepted.
    if (std::string(c.status) == "412") {
      EXPECT_EQ(header(r, "Tus-Version"), "1.0.0") << c.name;
    }
  }
  // Nothing of the refused bodies was kept, and nothing landed.
  EXPECT_EQ(offset_of(url), "5");
  EXPECT_TRUE(fs::is_empty(base / "outside"));
  // The two entries belong to the upload that is still open: its data file and the ".info" beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(root) / "in"), fs::directory_iterator()), 2);

  // Termination removes the data; the id is then unknown.
  const auto removed = send(request("DELETE", url, ""));
  EXPECT_EQ(status_of(removed), "204");
  EXPECT_EQ(header(removed, "Tus-Resumable"), "1.0.0");
  EXPECT_EQ(status_of(send(request("HEAD", url, ""))), "404");
  // A PATCH at the formerly right offset must not bring a removed upload back.
  EXPECT_EQ(status_of(patch(url, 5, "67")), "404");
  EXPECT_FALSE(has_upload_files(root));
}

// Announces the full 2 MiB, sends 700,000 bytes, cuts the connection, and then finishes with a
// second PATCH from the offset the server reports.
TEST_F(TusTest, APatchCutShortKeepsEveryByteThatArrived) {
  start();
  const std::string content = random_bytes(2 << 20, 3);
  const std::string url = create("/in/", content.size(), "video.mp4");
  {
    fendrel_test::raw_client client(port);
    // The body is appended outside request(), which would otherwise set Content-Length to the size
    // of the part that is sent.
    client.send(request("PATCH", url, patch_fields(0) + "Content-Length: " + std::to_string(content.size()) + "\r\n") +
                content.substr(0, 700000));
    // Bytes the server has not yet read can be lost when the connection is cut, so the test waits
    // until all 700,000 are counted. This also shows that HEAD is answered while the PATCH is
    // still open.
    ASSERT_TRUE(fendrel_test::eventually([&] { return offset_of(url) == "700000"; }));
    client.reset();
  }
  // The cut keeps the bytes; the client goes on from there.
  EXPECT_EQ(offset_of(url), "700000");
  const auto rest = patch(url, 700000, content.substr(700000));
  EXPECT_EQ(status_of(rest), "204") << rest.head;
  EXPECT_TRUE(read_file(fs::path(root) / "in/video.mp4") == content);
}

// Two PATCHes for one upload overlap: the first stalls after 1,000 bytes with its connection open,
// and the second must be allowed to finish from there without waiting for the first to end.
TEST_F(TusTest, AReturningClientTakesOverFromItsStalledPatch) {
  start();
  const std::string content = random_bytes(1 << 20, 5);
  const std::string url = create("/in/", content.size(), "b.bin");
  // The first connection still looks open to the server, as after a lost Wi-Fi.
  fendrel_test::raw_client stalled(port);
  stalled.send(request("PATCH", url, patch_fields(0) + "Content-Length: " + std::to_string(content.size()) + "\r\n") +
               content.substr(0, 1000));
  ASSERT_TRUE(fendrel_test::eventually([&] { return offset_of(url) == "1000"; }));
  const auto rest = patch(url, 1000, content.substr(1000));
  EXPECT_EQ(status_of(rest), "204") << rest.head;
  EXPECT_TRUE(read_file(fs::path(root) / "in/b.bin") == content);
  // The stalled request writes nothing more into what landed.
  stalled.send(std::string(5000, 'x'));
  const auto late = fendrel_test::split(stalled.read(std::string::npos, 5s), stalled.closed());
  // Any other status passes, and so does a connection closed without an answer, for which
  // status_of gives an empty string.
  EXPECT_NE(status_of(late), "204");
  EXPECT_TRUE(read_file(fs::path(root) / "in/b.bin") == content);
}

// Three parts on one share: an upload continued after a restart, an old one that a request finds
// expired, and an old one that the start itself clears away.
TEST_F(TusTest, AnUploadSurvivesARestartAndExpiresAfterADay) {
  start();
  const std::string content = random_bytes(500000, 9);
  const std::string url = create("/in/", content.size(), "c.bin");
  ASSERT_EQ(status_of(patch(url, 0, content.substr(0, 200000))), "204");
  restart();
  EXPECT_EQ(offset_of(url), "200000");
  EXPECT_EQ(status_of(patch(url, 200000, content.substr(200000))), "204");
  EXPECT_TRUE(read_file(fs::path(root) / "in/c.bin") == content);

  // Last written more than a day ago: unknown to a request, and gone.
  const std::string old = create("/in/", 10, "old.bin");
  const std::string id = old.substr(old.find('=') + 1);
  const std::string data = root + "/in/.fendrel-upload-tus-" + id;
  // Makes sure the path put together from the id is the real data file before its times are
  // changed.
  ASSERT_TRUE(fs::exists(data));
  // Access and modification time, both 25 hours (90,000 seconds) back, an hour beyond the day.
  // Only the data file is aged; the ".info" keeps its fresh time.
  const timespec times[2] = {{std::time(nullptr) - 25 * 3600, 0}, {std::time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
  EXPECT_EQ(status_of(send(request("HEAD", old, ""))), "404");
  EXPECT_FALSE(has_upload_files(root));

  // Expired ones are removed at start without any request; fresh ones stay.
  fs::create_directories(fs::path(root) / "deep/er");
  const std::string aged = create("/deep/er/", 10, "aged.bin");
  const std::string fresh = create("/in/", 10, "fresh.bin");
  const std::string aged_data = root + "/deep/er/.fendrel-upload-tus-" + aged.substr(aged.find('=') + 1);
  ASSERT_EQ(::utimensat(AT_FDCWD, aged_data.c_str(), times, 0), 0);
  restart();
  // The removal need not be finished when start() returns, hence the wait. No request names this
  // upload, so nothing but the start can have removed it.
  EXPECT_TRUE(fendrel_test::eventually([&] { return !fs::exists(aged_data); }));
  // Checked once without waiting, so the ".info" has to be gone by the time the data file is.
  EXPECT_FALSE(fs::exists(aged_data + ".info"));
  EXPECT_EQ(offset_of(fresh), "0");
}

// Fills the 64 places with uploads that have no data yet, since an unfinished upload counts from
// its creation.
TEST_F(TusTest, AtMostSixtyFourUnfinishedUploads) {
  start();
  std::vector<std::string> urls;
  for (int i = 0; i < 64; ++i)
    urls.push_back(create("/in/", 5, "f" + std::to_string(i)));
  const auto refused = send(creation("/in/", 5, "one more"));
  EXPECT_EQ(status_of(refused), "503");
  EXPECT_FALSE(header(refused, "Retry-After").empty());
  // A finished one and a removed one make room.
  EXPECT_EQ(status_of(patch(urls[0], 0, "12345")), "204");
  EXPECT_EQ(status_of(send(request("DELETE", urls[1], ""))), "204");
  EXPECT_EQ(status_of(send(creation("/in/", 5, "one more"))), "201");
  EXPECT_EQ(status_of(send(creation("/in/", 5, "two more"))), "201");
  EXPECT_EQ(status_of(send(creation("/in/", 5, "three more"))), "503");
}

TEST_F(TusTest, OffTheEndpointAndNewFoldersAreRefused) {
  // Has to come before start(), which sets up the handler with this value.
  uploads = false;
  start();
  EXPECT_EQ(status_of(send(creation("/in/", 5, "a"))), "405");
  EXPECT_EQ(status_of(send(request("OPTIONS", "/in/?tus", ""))), "405");
  EXPECT_EQ(status_of(send(request("MKCOL", "/in/new/", ""))), "405");
  EXPECT_FALSE(fs::exists(fs::path(root) / "in/new"));
  EXPECT_FALSE(has_upload_files(root));
}

// MKCOL makes one folder at a time: a missing parent is a conflict, and the name obeys the same
// rules as an uploaded file's.
TEST_F(TusTest, MkcolMakesOneFolderUnderTheUploadRules) {
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", fs::path(root) / "out");
  write_file("in/file", "x");
  start();
  // Fetched before any folder is made, so that an old listing served again at the end would be
  // noticed.
  const auto listing_before = fendrel_test::get(port, "/in/");
  // The order counts: "taken" repeats the target that "new" has just created. The encoded cases
  // show that names are judged after decoding: %2E%2E is refused like a plain "..", and %2F does
  // not act as a separator.
  const struct {
    const char* name;
    const char* target;
    const char* status;
  } cases[] = {
      {"new", "/in/%E6%96%B0%E5%BB%BA/", "201"},
      {"without the final slash", "/in/two", "201"},
      {"at the top", "/top/", "201"},
      {"taken", "/in/%E6%96%B0%E5%BB%BA/", "405"},
      {"a file's name", "/in/file/", "405"},
      {"parent missing", "/none/x/", "409"},
      {"dot dot", "/in/../x/", "403"},
      {"encoded dot dot", "/in/%2E%2E/", "403"},
      {"encoded slash", "/in/a%2Fb/", "400"},
      {"control byte", "/in/a%01b/", "400"},
      {"temporary name", "/in/.fendrel-upload-1/", "400"},
      {"reserved", "/_internal_/x/", "403"},
      {"outside through a link", "/out/x/", "403"},
  };
  for (const auto& c : cases) {
    // Sent without Tus-Resumable: making a folder is not part of the resumable protocol and must
    // not ask for it.
    const auto r = send(request("MKCOL", c.target, "", "", false));
    EXPECT_EQ(status_of(r), c.status) << c.name << "\n" << r.head;
  }
  EXPECT_TRUE(fs::is_directory(fs::path(root) / "in/新建"));
  EXPECT_TRUE(fs::is_directory(fs::path(root) / "in/two"));
  EXPECT_TRUE(fs::is_directory(fs::path(root) / "top"));
  EXPECT_TRUE(fs::is_empty(base / "outside"));
  EXPECT_EQ(header(send(request("MKCOL", "/in/three/", "", "", false)), "Location"), "/in/three/");
  // The listing shows the new folder at once.
  EXPECT_EQ(listing_before.body.find("%E6%96%B0%E5%BB%BA"), std::string::npos);
  EXPECT_NE(fendrel_test::get(port, "/in/").body.find("%E6%96%B0%E5%BB%BA"), std::string::npos);
  // A body is not a folder's.
  EXPECT_EQ(status_of(send(request("MKCOL", "/in/body/", "", "xyz", false))), "415");
}

// A real tus client, tus-js-client under node, through a relay that cuts its
// PATCHes in the middle again and again: it goes on from where each stopped.
TEST_F(TusTest, TusJsClientThroughACuttingRelayDeliversTheWholeFile) {
  start();
  const std::string content = random_bytes(5 << 20, 11);
  const fs::path file = base / "sent.bin";
  // Named in full because the fixture has its own write_file, which writes below root. This file
  // goes to base, outside the share, under a name other than the one it is uploaded as.
  test_support::write_file(file, content);
  const auto result = fendrel_test::run_program(
      {"node", FENDREL_SOURCE_DIR "/tests/server/tus_client.js", "--modules", FENDREL_SOURCE_DIR "/node_modules",
       "--port", std::to_string(port), "--file", file.string(), "--folder", "/in/", "--name", "视频 1.bin",
       "--chunk", std::to_string(1 << 20), "--cut-every", "700000"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("\"ok\":true"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"location\":\"/in/%E8%A7%86%E9%A2%91%201.bin\""), std::string::npos) << result.out;
  // Five MiB cut every 700,000 bytes: at least seven cuts.
  std::smatch cuts;
  ASSERT_TRUE(std::regex_search(result.out, cuts, std::regex("\"cuts\":([0-9]+)"))) << result.out;
  // 5,242,880 / 700,000 is about 7.5, so seven full stretches fit. The check makes sure the relay
  // really cut and the file did not simply pass through.
  EXPECT_GE(std::stoi(cuts[1]), 7) << result.out;
  EXPECT_TRUE(read_file(fs::path(root) / "in/视频 1.bin") == content);
  EXPECT_FALSE(has_upload_files(root));
}

} // namespace
