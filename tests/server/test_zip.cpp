// Folder downloads as zip: a real server on loopback, the archive read back by zipfile, unzip, 7z and bsdtar.
#include "live_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;

namespace fendrel_test {
namespace {

// FENDREL_SOURCE_DIR has to expand to a string literal, because the path is joined to it by
// literal concatenation when compiling.
const std::string kReader = FENDREL_SOURCE_DIR "/tests/server/zip_read.py";

#if defined(__SANITIZE_ADDRESS__)
// Read only by the 5 GiB test, which skips itself when this is true.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Modification time given to the test files: 2021-06-15, an even second.
const time_t kModified = 1623760496;

// `status` stays -1 when the shell could not be started. Otherwise it is what pclose returns, a
// wait status and not an exit code: exit code 1 arrives as 256, so compare it only with 0.
struct run_result {
  int status = -1;
  std::string output;
};

// Runs a shell command; its standard output and error.
run_result run(const std::string& command) {
  run_result result;
  // Standard error is merged into the same pipe, so a test that compares `output` exactly also
  // fails on any warning the tool prints.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return result;
  char buffer[65536];
  std::size_t n;
  // Drains the pipe to its end before pclose waits for the child; a child with much to print would
  // otherwise block on a full pipe.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// Test paths hold no quote.
std::string in_quotes(const fs::path& path) {
  // Single quotes keep spaces and Chinese names as one shell word.
  return "'" + path.string() + "'";
}

// The defaults differ from a good entry where it matters: method 0 means stored, so an unset
// method is -1.
struct entry_info {
  int flags = 0;
  int method = -1;
  std::uint64_t size = 0;
  std::string crc;
  std::string date;
};

// The listing zip_read.py prints, by name.
std::map<std::string, entry_info> parse_listing(const std::string& text) {
  // Each entry is one line of six tab-separated fields: name, flags, method, size, CRC, date. The
  // map sorts by name, so the order of entries in the archive plays no part in the comparisons.
  std::map<std::string, entry_info> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Cuts at each tab and leaves the last field to the push after the loop. For "a<tab>b", the
    // loop stores "a" and moves `start` to 2, then "b" is added, so five tabs give six fields even
    // when the last one is empty.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    // Lines of another shape, such as error text mixed in by run(), are passed over. A line with
    // six fields must hold decimal numbers in the second to fourth, or the conversions below
    // throw.
    if (fields.size() != 6)
      continue;
    entry_info info;
    info.flags = std::stoi(fields[1]);
    info.method = std::stoi(fields[2]);
    info.size = std::stoull(fields[3]);
    info.crc = fields[4];
    info.date = fields[5];
    entries[fields[0]] = info;
  }
  return entries;
}

std::set<std::string> names_of(const std::map<std::string, entry_info>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries)
    names.insert(entry.first);
  return names;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = generator();
    // The last word is cut to what is left: for a size of 5, the second round has i = 4 and copies
    // a single byte.
    std::memcpy(&bytes[i], &word, std::min<std::size_t>(4, size - i));
  }
  return bytes;
}

std::string slurp(const fs::path& path) {
  // A file that cannot be opened reads as "", so a comparison with non-empty content also proves
  // that the file exists.
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of a header line of `head`, name without case; "" when absent.
std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the line feed only, which leaves the carriage return of each header line
    // in place.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::size_t colon = line.find(':');
    // The colon must stand exactly where the name ends, so asking for "Content" does not match
    // "Content-Type". The status line is skipped too unless it has a colon at that very place. The
    // first match wins.
    if (colon == std::string::npos || colon != name.size() ||
        ::strncasecmp(line.c_str(), name.c_str(), name.size()) != 0)
      continue;
    return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return std::string();
}

bool has_header(const std::string& head, const std::string& name) {
  // Unlike header_value, this compares case, and it needs a line break before the name, so text
  // inside a header's value does not count.
  return head.find("\r\n" + name + ":") != std::string::npos;
}

// The date zipfile reads back for kModified: local time, whole even seconds.
std::string expected_date() {
  tm local{};
  ::localtime_r(&kModified, &local);
  char text[64];
  // ZIP stores the time of day in two-second steps, hence the cleared lowest bit: 57 seconds would
  // be read back as 56.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec & ~1);
  return text;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // RUSAGE_SELF adds up every thread of the process, user and system time together. The server
  // runs inside the test process, so its threads are counted.
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Fixture for the archive tests. A test fills `root`, starts the server, downloads an archive into
// `base`, and has outside tools read it back. `root` must have its final value before start(), and
// files are normally written before the request that is to pack them.
class ZipTest : public LiveServerTest {
protected:
  // Tests that depend on a small kernel buffer or a short write time-out call start_server
  // themselves instead.
  void start() { start_server(2, 0, std::chrono::seconds(30)); }

  // The usual tree: Chinese and spaced names, nested and empty folders, a
  // 0-byte file, files across several pieces of the stream.
  void make_tree() {
    files = {
        {"照片 2024/海边 日落.jpg", random_bytes(300000, 1)},
        {"a b/c/d.txt", "hello"},
        {"a b/c/deeper/e.bin", random_bytes(1200000, 2)},
        {"empty.bin", ""},
    };
    // Times are set last, once all files and folders exist: creating an entry changes the
    // modification time of the folder around it, which would undo an earlier touch.
    for (const auto& file : files)
      write_file(file.first, file.second);
    fs::create_directories(fs::path(root) / "照片 2024/空的");
    fs::create_directories(fs::path(root) / "x/y/z");
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
      touch(it->path());
  }

  static void touch(const fs::path& path) {
    // The first value is the access time, the second the modification time. A symbolic link would
    // be stamped itself, not its target.
    const timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // GETs `target` and keeps the body in `file` (under the test's folder).
  response download(const std::string& target, const std::string& file,
                    const std::string& extra_headers = std::string()) {
    // `target` is sent as it stands, so the caller percent-encodes it. Each line in
    // `extra_headers` must bring its own line ending; the last "\r\n" here is the blank line that
    // ends the request.
    response r = send_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        extra_headers + "\r\n");
    // The body is written whatever the status, and a file of the same name is overwritten, so
    // check the head before reading the archive back.
    std::ofstream(archive(file).string(), std::ios::binary) << r.body;
    return r;
  }

  // Archives are kept in `base`, outside the shared folder, so that a saved one never turns up in
  // the next download.
  fs::path archive(const std::string& file) const { return base / file; }

  run_result read_back(const std::string& file, const std::string& mode) {
    // `mode` goes to the shell unquoted because it may carry an argument, as in "extract" plus a
    // folder. Callers quote that argument themselves.
    return run("python3 " + in_quotes(fs::path(kReader)) + " " + in_quotes(archive(file)) + " " + mode);
  }

  // Path below the share to content, filled by make_tree() and empty in tests that build their own
  // tree. Folders are not listed here.
  std::map<std::string, std::string> files;
};

TEST_F(ZipTest, ArchiveHoldsEveryFileAndFolderForEveryReader) {
  make_tree();
  start();
  const response r = download("/?zip", "all.zip");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(0u, r.head.find("HTTP/1.1 200 OK\r\n")) << r.head;
  EXPECT_EQ("application/zip", header_value(r.head, "Content-Type"));
  EXPECT_EQ("attachment; filename=\"share.zip\"; filename*=UTF-8''share.zip",
            header_value(r.head, "Content-Disposition"));
  // With no length announced, the body simply runs until the connection closes. save_sparse()
  // relies on this when it stores the raw bytes as the archive.
  EXPECT_EQ("close", header_value(r.head, "Connection"));
  EXPECT_FALSE(has_header(r.head, "Content-Length")) << r.head;

  const fs::path out = base / "out";
  const run_result python = read_back("all.zip", "extract " + in_quotes(out));
  ASSERT_EQ(0, python.status) << python.output;
  const auto entries = parse_listing(python.output);
  // Folders are entries of their own, marked by a closing slash, which is how the empty ones
  // survive. The shared folder itself gets no entry.
  const std::set<std::string> expected = {
      "a b/", "a b/c/", "a b/c/d.txt", "a b/c/deeper/", "a b/c/deeper/e.bin", "empty.bin",
      "x/", "x/y/", "x/y/z/", "照片 2024/", "照片 2024/海边 日落.jpg", "照片 2024/空的/"};
  EXPECT_EQ(expected, names_of(entries));
  for (const auto& entry : entries) {
    const std::string& name = entry.first;
    // With a signed char, the bytes of a multi-byte UTF-8 character are negative, so one such byte
    // makes the name non-ASCII.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0; });
    EXPECT_EQ(0, entry.second.method) << name << ": stored, not compressed";
    // Bit 11 of the flags says that the name is UTF-8. The mask leaves other bits out of the
    // comparison, such as the one announcing a data descriptor.
    EXPECT_EQ(ascii ? 0 : 0x800, entry.second.flags & 0x800) << name << ": the UTF-8 flag";
    EXPECT_EQ(expected_date(), entry.second.date) << name;
  }
  for (const auto& file : files) {
    ASSERT_EQ(1u, entries.count(file.first)) << file.first;
    EXPECT_EQ(file.second.size(), entries.at(file.first).size) << file.first;
    // Compared as a bool so that a mismatch does not print a megabyte of binary data. The same
    // form is used for the other large contents.
    EXPECT_TRUE(slurp(out / file.first) == file.second) << file.first << ": every byte";
  }

  const run_result unzip = run("unzip -t " + in_quotes(archive("all.zip")));
  EXPECT_EQ(0, unzip.status) << unzip.output;
  EXPECT_NE(std::string::npos, unzip.output.find("No errors detected")) << unzip.output;
  const run_result sevenzip = run("7z t " + in_quotes(archive("all.zip")));
  EXPECT_EQ(0, sevenzip.status) << sevenzip.output;
  EXPECT_NE(std::string::npos, sevenzip.output.find("Everything is Ok")) << sevenzip.output;
  const run_result bsdtar = run("bsdtar -xOf " + in_quotes(archive("all.zip")) + " 'a b/c/d.txt'");
  EXPECT_EQ(0, bsdtar.status) << bsdtar.output;
  EXPECT_EQ("hello", bsdtar.output);
}

TEST_F(ZipTest, EveryTargetFormNamesItsFolderAndHeadAnswersTheSameHead) {
  make_tree();
  start();
  const std::string chinese = "/%E7%85%A7%E7%89%87%202024";
  // The plain filename replaces each non-ASCII character, not each byte, by an underscore: the two
  // Chinese characters take six bytes but give "__". The real name travels in filename*,
  // percent-encoded.
  const std::string chinese_name =
      "attachment; filename=\"__ 2024.zip\"; filename*=UTF-8''%E7%85%A7%E7%89%87%202024.zip";
  const struct {
    std::string target;
    std::string disposition;
    // Names are relative to the requested folder, so neither its own name nor its parents appear
    // in front of them.
    std::set<std::string> names;
  } cases[] = {
      {chinese + "?zip", chinese_name, {"海边 日落.jpg", "空的/"}},
      {chinese + "/?zip", chinese_name, {"海边 日落.jpg", "空的/"}},
      {"/a%20b/c?zip", "attachment; filename=\"c.zip\"; filename*=UTF-8''c.zip",
       {"d.txt", "deeper/", "deeper/e.bin"}},
      {"/x/?zip", "attachment; filename=\"x.zip\"; filename*=UTF-8''x.zip", {"y/", "y/z/"}},
  };
  for (const auto& c : cases) {
    const response r = download(c.target, "part.zip");
    ASSERT_TRUE(r.complete) << c.target;
    EXPECT_EQ(c.disposition, header_value(r.head, "Content-Disposition")) << c.target;
    const run_result python = read_back("part.zip", "test");
    EXPECT_EQ(0, python.status) << c.target << python.output;
    EXPECT_EQ(c.names, names_of(parse_listing(python.output))) << c.target;

    const response head = get(port, c.target, "HEAD");
    EXPECT_TRUE(head.complete) << c.target;
    // The whole heads are compared, so a HEAD answer that leaves out or changes any header fails,
    // not just one with a wrong name.
    EXPECT_EQ(r.head, head.head) << c.target;
    EXPECT_EQ("", head.body) << c.target;
  }
}

TEST_F(ZipTest, ZipOnAFileOrAMissingPathAnswersAsWithoutIt) {
  make_tree();
  start();
  const struct {
    std::string with_zip;
    std::string without;
  } cases[] = {
      {"/a%20b/c/d.txt?zip", "/a%20b/c/d.txt"},
      {"/missing?zip", "/missing"},
      {"/missing/?zip", "/missing/"},
      // Any other query is part of the name, as before.
      {"/?zip=1", "/missing"},
      {"/a%20b?zipx", "/missing"},
      {"/a%20b?x&zip", "/missing"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      const response zipped = get(port, c.with_zip, method);
      const response plain = get(port, c.without, method);
      // Head and body must both match exactly. For the last three cases the two paths differ, so
      // the answer may not depend on which absent name was asked for.
      EXPECT_EQ(plain.head, zipped.head) << method << " " << c.with_zip;
      EXPECT_TRUE(plain.body == zipped.body) << method << " " << c.with_zip;
      EXPECT_EQ(std::string::npos, zipped.head.find("application/zip")) << c.with_zip;
    }
  }
  // The comparisons above would also pass if both requests failed alike; this shows that the file
  // really is served.
  EXPECT_EQ("hello", get(port, "/a%20b/c/d.txt?zip").body);
}

TEST_F(ZipTest, LinksInsideTheShareAreTheirTargetsOthersAndUnreadablesAreLeftOut) {
  // Everything that must stay out has "secret" in its content, which allows one search over the
  // whole archive at the end.
  write_file("real/f.txt", "real file");
  write_file("real/sub/g.txt", "below");
  std::ofstream((base / "outside.txt").string()) << "secret";
  fs::create_directories(base / "outdir");
  std::ofstream((base / "outdir/h.txt").string()) << "secret too";
  const fs::path share(root);
  fs::create_symlink("real/f.txt", share / "to-file");
  fs::create_symlink("real", share / "to-folder");
  // A second link to a folder already reached through "to-folder": the expected names hold no
  // entry for it.
  fs::create_symlink("real", share / "to-folder-again");
  // Points from real/sub back to real. Following it would go round without end: real/sub/up/sub/up
  // and so on.
  fs::create_symlink("..", share / "real/sub/up");
  fs::create_symlink(base / "outside.txt", share / "to-outside-file");
  fs::create_symlink(base / "outdir", share / "to-outside-folder");
  fs::create_symlink("nowhere", share / "dangling");
  // Opening a FIFO for reading normally blocks until somebody writes, and nobody does here.
  ASSERT_EQ(0, ::mkfifo((share / "pipe").c_str(), 0644));
  // A sibling whose path merely starts with the share's is outside it too.
  fs::create_directories(base / "share2");
  std::ofstream((base / "share2/i.txt").string()) << "secret sibling";
  // As plain text, ".../share2" begins with ".../share", so a bare prefix comparison would take it
  // for a folder inside the share.
  fs::create_symlink(base / "share2", share / "to-sibling");
  // An upload on its way is nobody's file yet.
  write_file("real/.fendrel-upload-0123abcd", "secret partial upload");
  start();

  const response r = download("/?zip", "links.zip");
  ASSERT_TRUE(r.complete) << "a FIFO must not hold the archive up";
  const fs::path out = base / "out";
  const run_result python = read_back("links.zip", "extract " + in_quotes(out));
  ASSERT_EQ(0, python.status) << python.output;
  const std::set<std::string> expected = {
      "real/", "real/f.txt", "real/sub/", "real/sub/g.txt", "to-file",
      "to-folder/", "to-folder/f.txt", "to-folder/sub/", "to-folder/sub/g.txt"};
  EXPECT_EQ(expected, names_of(parse_listing(python.output)));
  EXPECT_EQ("real file", slurp(out / "to-file"));
  EXPECT_EQ("below", slurp(out / "to-folder/sub/g.txt"));
  // Entries are stored uncompressed, so leaked content would be found in the raw body as plain
  // text.
  EXPECT_EQ(std::string::npos, r.body.find("secret"));
  const run_result unzip = run("unzip -t " + in_quotes(archive("links.zip")));
  EXPECT_EQ(0, unzip.status) << unzip.output;

  // The folder itself reached through a link that leads out: never walked.
  for (const char* target : {"/to-outside-folder/?zip", "/to-sibling/?zip"}) {
    const response outside = get(port, target);
    EXPECT_EQ(0u, outside.head.find("HTTP/1.1 403 ")) << target << outside.head;
    EXPECT_EQ(std::string::npos, outside.body.find("secret")) << target;
  }
}

TEST_F(ZipTest, ANinthArchiveAtOnceIsAskedToComeBackLater) {
  const fs::path big = fs::path(root) / "big.bin";
  std::ofstream(big.string()).close();
  // Extending an empty file sets its size without writing data. The `ull` matters: 4 << 30 does
  // not fit in an int.
  fs::resize_file(big, 4ull << 30);
  start();
  std::vector<std::unique_ptr<raw_client>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<raw_client>(port, 64 * 1024));
    readers.back()->send("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits for the first bytes, so each archive is under way before the next is requested.
    // Reading just 4 KiB of 4 GiB keeps all eight unfinished.
    ASSERT_FALSE(readers.back()->read(4096).empty());
  }
  ASSERT_TRUE(eventually([&] { return handler->zips().running() == 8; }));
  const response ninth = get(port, "/?zip");
  EXPECT_EQ(0u, ninth.head.find("HTTP/1.1 503 ")) << ninth.head;
  EXPECT_EQ("10", header_value(ninth.head, "Retry-After"));
  // Destroying the clients closes their connections, which has to bring the count back to 0 before
  // a new archive is asked for.
  readers.clear();
  EXPECT_TRUE(eventually([&] { return handler->zips().running() == 0; }));
  raw_client later(port, 64 * 1024);
  later.send("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string start_of_answer = later.read(4096);
  EXPECT_EQ(0u, start_of_answer.find("HTTP/1.1 200 ")) << start_of_answer;
}

class ZipPasswordTest : public ZipTest {
protected:
  void configure_handler(http::server2::file_server& handler) override {
    // Applies to every test of this fixture, so a request without matching credentials is refused.
    handler.set_share_password("secret");
  }
};

TEST_F(ZipPasswordTest, TheSharePasswordIsNeeded) {
  write_file("a.txt", "behind the password");
  start();
  const response refused = download("/?zip", "refused.zip");
  EXPECT_EQ(0u, refused.head.find("HTTP/1.1 401 ")) << refused.head;
  // The archive would hold the text uncompressed, so this search also notices content sent along
  // with a 401.
  EXPECT_EQ(std::string::npos, refused.body.find("behind the password"));
  const response wrong = download("/?zip", "wrong.zip", "Authorization: Basic dTp3cm9uZw==\r\n");
  EXPECT_EQ(0u, wrong.head.find("HTTP/1.1 401 ")) << wrong.head;

  // "u:secret"
  const response r = download("/?zip", "ok.zip", "Authorization: Basic dTpzZWNyZXQ=\r\n");
  EXPECT_EQ(0u, r.head.find("HTTP/1.1 200 ")) << r.head;
  const run_result python = read_back("ok.zip", "read a.txt");
  EXPECT_EQ(0, python.status);
  EXPECT_EQ("behind the password", python.output);
}

// Names that are not UTF-8 are written with their odd bytes as %XX, and no
// two entries of a folder ever share a name, whatever the folder holds.
TEST_F(ZipTest, NamesThatAreNotUtf8StayDistinct) {
  // A hex escape in a literal takes in every hex digit that follows, so the character after each
  // one must not be a hex digit; here they are '.', 'j' and '/'.
  write_file("report-\xFE.txt", "fe");
  write_file("report-\xFF.txt", "ff");
  write_file("report-%FE.txt", "literal");
  write_file("d\xE9j\xE0/inner.txt", "inner");
  start();
  ASSERT_TRUE(download("/?zip", "bytes.zip").complete);
  const run_result python = read_back("bytes.zip", "test");
  ASSERT_EQ(0, python.status) << python.output;
  // Byte FE is written as "%FE", which is already the literal name of another file. The literal
  // one keeps its name and the escaped one gets " (1)" before its extension. FF clashes with
  // nothing and stays "report-%FF.txt".
  const std::set<std::string> expected = {"d%E9j%E0/", "d%E9j%E0/inner.txt", "report-%FE (1).txt",
                                          "report-%FE.txt", "report-%FF.txt"};
  EXPECT_EQ(expected, names_of(parse_listing(python.output)));
  const std::map<std::string, std::string> contents = {
      {"report-%FE.txt", "literal"}, {"report-%FF.txt", "ff"}, {"report-%FE (1).txt", "fe"}};
  for (const auto& entry : contents) {
    // Quoted for the shell, since one of the names has a space and parentheses.
    const run_result one = read_back("bytes.zip", "read '" + entry.first + "'");
    EXPECT_EQ(entry.second, one.output) << entry.first;
  }
  // Extractors keep every one of them.
  const fs::path out = base / "unzipped";
  const run_result unzip = run("unzip -q " + in_quotes(archive("bytes.zip")) + " -d " + in_quotes(out));
  ASSERT_EQ(0, unzip.status) << unzip.output;
  std::size_t files = 0;
  for (fs::recursive_directory_iterator it(out), end; it != end; ++it)
    files += fs::is_regular_file(it->path());
  // Three reports and inner.txt; folders add nothing. Two entries with one name would leave fewer
  // files on disk.
  EXPECT_EQ(4u, files);
}

// The whole disk shared: the shared folder "/" is kept as an empty root.
TEST_F(ZipTest, ZipWorksWhenTheWholeDiskIsShared) {
  write_file("sub/a.txt", "from the root");
  // The path is copied before `root` is cleared, because the request must then name the folder by
  // its full path from "/".
  const std::string folder = root;
  root.clear();
  start();
  const response r = download(folder + "/sub?zip", "root.zip");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ("application/zip", header_value(r.head, "Content-Type")) << r.head;
  const run_result python = read_back("root.zip", "read a.txt");
  EXPECT_EQ(0, python.status) << python.output;
  EXPECT_EQ("from the root", python.output);
}

// A client on a slow link keeps its archive as long as it takes bytes: each
// piece of the archive takes it longer than the write time-out.
TEST_F(ZipTest, ASlowClientThatKeepsReadingGetsTheWholeArchive) {
  const std::string content = random_bytes(600 * 1024, 9);
  write_file("big.bin", content);
  // At about 200 KiB a second, 600 KiB takes some three seconds, six times the 500 ms time-out.
  // The small buffer keeps the kernel from swallowing the archive at once, so the server really
  // has to wait for the client.
  start_server(2, 4096, std::chrono::milliseconds(500));
  raw_client client(port, 4096);
  client.send("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string raw;
  // About 200 KiB a second; bounded by the rounds.
  for (int round = 0; round < 2000 && !client.closed(); ++round) {
    raw += client.read(8192, std::chrono::seconds(5));
    ::usleep(40000);
  }
  const response r = split(raw, client.closed());
  ASSERT_TRUE(r.complete);
  std::ofstream(archive("slow.zip").string(), std::ios::binary) << r.body;
  const run_result python = read_back("slow.zip", "read big.bin");
  ASSERT_EQ(0, python.status) << python.output.substr(0, 500);
  EXPECT_TRUE(python.output == content);
}

TEST_F(ZipTest, AClientThatLeavesEndsTheWork) {
  // Far more than the client reads: only the client leaving ends the archive early.
  const fs::path big = fs::path(root) / "big.bin";
  std::ofstream(big.string()).close();
  fs::resize_file(big, 4ull << 30);
  start();
  {
    // The inner block sets the client's lifetime: its end closes the connection in the middle of
    // the archive.
    raw_client client(port, 64 * 1024);
    client.send("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string first = client.read(1 << 20);
    ASSERT_EQ(1u << 20, first.size());
    ASSERT_EQ(1u, handler->zips().running());
  }
  EXPECT_TRUE(eventually([&] { return handler->zips().running() == 0; }))
      << "the archive thread goes on without its client";
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  // Quiet: nothing of the server is still at work.
  const double before = cpu_seconds();
  ::sleep(1);
  // A thread left spinning would use about one CPU second during the one-second sleep, well over
  // the limit of 0.3.
  EXPECT_LT(cpu_seconds() - before, 0.3);
}

TEST_F(ZipTest, AFileChangingWhileReadLeavesAValidArchive) {
  const std::string original = random_bytes(16 << 20, 3);
  const struct {
    const char* name;
    bool grows;
  } cases[] = {{"grows", true}, {"shrinks", false}};
  // Little room in the kernel: the archive stays near the client's reading.
  start_server(2, 64 * 1024, std::chrono::seconds(30));
  for (const auto& c : cases) {
    // Both files are written anew for each case, so the growth of the first does not carry over
    // into the second.
    write_file("a.bin", original);
    write_file("b.txt", "after it");
    raw_client client(port, 64 * 1024);
    client.send("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Reading 1 MiB and then pausing holds the archive part-way through the 16 MiB file while its
    // size is changed.
    std::string raw = client.read(1 << 20);
    ASSERT_EQ(1u << 20, raw.size()) << c.name;
    // The archive is a few MiB into a.bin at most now.
    if (c.grows)
      std::ofstream((fs::path(root) / "a.bin").string(), std::ios::binary | std::ios::app)
          << std::string(1 << 20, 'x');
    else
      fs::resize_file(fs::path(root) / "a.bin", 8 << 20);
    raw += client.read();
    ASSERT_TRUE(client.closed()) << c.name;
    std::ofstream(archive("changed.zip").string(), std::ios::binary) << split(raw, true).body;

    const fs::path out = base / c.name;
    const run_result python = read_back("changed.zip", "extract " + in_quotes(out));
    ASSERT_EQ(0, python.status) << c.name << python.output;
    // The entry keeps the size the file had at first. Growth is ignored; after a cut to 8 MiB, the
    // other 8 MiB are filled with zeros, so the entry is still 16 MiB long and b.txt follows
    // intact.
    const std::string expected =
        c.grows ? original : original.substr(0, 8 << 20) + std::string(8 << 20, '\0');
    EXPECT_TRUE(slurp(out / "a.bin") == expected) << c.name;
    EXPECT_EQ("after it", slurp(out / "b.txt")) << c.name;
    const run_result unzip = run("unzip -t " + in_quotes(archive("changed.zip")));
    EXPECT_EQ(0, unzip.status) << c.name << unzip.output;
  }
}

// Big archives live on tmpfs: empty files and holes cost no disk.
class ZipOnTmpfsTest : public ZipTest {
protected:
  void SetUp() override {
    // The base set-up comes first because `root` is replaced afterwards. `base` stays where it
    // was, so download() still saves its archives there.
    ZipTest::SetUp();
    shm = fs::path("/dev/shm") / fs::unique_path("fendrel-zip-%%%%-%%%%");
    fs::create_directories(shm / "share");
    root = (shm / "share").string();
  }
  void TearDown() override {
    ZipTest::TearDown();
    // With an error code, remove_all does not throw if something cannot be deleted.
    boost::system::error_code ec;
    fs::remove_all(shm, ec);
  }
  fs::path shm;
};

TEST_F(ZipOnTmpfsTest, MoreThan65535EntriesUseZip64) {
  const fs::path many = fs::path(root) / "many";
  fs::create_directories(many);
  // The plain end record counts entries in 16 bits, up to 65535. These files and the folder
  // "many/" make 65601 entries, named up to f65599.
  constexpr int kFiles = 65600;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    const int fd = ::open((many / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  start();
  const response r = download("/?zip", "many.zip");
  ASSERT_TRUE(r.complete);
  // The zip64 end of the central directory and its locator, then the plain end.
  const std::string tail = r.body.substr(r.body.size() - 98);
  EXPECT_EQ(0u, tail.find("PK\x06\x06")) << "zip64 end record";
  EXPECT_EQ(56u, tail.find("PK\x06\x07")) << "zip64 locator";
  const run_result python = read_back("many.zip", "test");
  ASSERT_EQ(0, python.status) << python.output.substr(0, 2000);
  const auto entries = parse_listing(python.output);
  EXPECT_EQ(kFiles + 1u, entries.size());
  EXPECT_EQ(1u, entries.count("many/f65599"));
  const run_result unzip = run("unzip -tq " + in_quotes(archive("many.zip")));
  EXPECT_EQ(0, unzip.status) << unzip.output.substr(0, 2000);
}

// Reads the rest of a response into `file` without keeping it: runs of
// zeros become holes, so a 5 GiB archive of a sparse file costs no memory.
std::uint64_t save_sparse(raw_client& client, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  std::uint64_t size = 0;
  // As long as the largest piece read below, so memcmp never runs past its end. Raise both sizes
  // together.
  static const std::string zeros(1 << 20, '\0');
  for (;;) {
    std::string piece = client.read(1 << 20, std::chrono::seconds(60));
    if (piece.empty())
      break;
    if (std::memcmp(piece.data(), zeros.data(), piece.size()) != 0) {
      if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(size)) !=
          static_cast<ssize_t>(piece.size()))
        break;
    }
    // A piece of zeros only moves the offset on, leaving a hole. The final ftruncate gives the
    // file its full length even when the last pieces were zeros.
    size += piece.size();
    // Tested after the piece is stored, so data that arrives together with the close is kept.
    if (client.closed())
      break;
  }
  ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  return size;
}

TEST_F(ZipOnTmpfsTest, AFileOf5GiBAndAnArchiveOver4GiBUseZip64) {
  if (kSanitized)
    GTEST_SKIP() << "5 GiB through the sanitizers takes minutes; the normal build runs it";
  const std::uint64_t big_size = 5ull << 30;
  const fs::path big = fs::path(root) / "big.bin";
  std::ofstream(big.string()).close();
  fs::resize_file(big, big_size);
  write_file("z.txt", "after 5 GiB");
  start();

  raw_client client(port);
  client.send("GET /?zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The head first, then the body into a sparse file.
  std::string head;
  // One byte at a time, so the loop stops right behind the blank line. A larger read could take
  // the start of the archive with it, and the saved file would begin too late.
  while (head.find("\r\n\r\n") == std::string::npos && !client.closed())
    head += client.read(1);
  ASSERT_EQ(0u, head.find("HTTP/1.1 200 OK")) << head;
  const fs::path saved = shm / "big.zip";
  const std::uint64_t size = save_sparse(client, saved);
  // save_sparse() also stops on an empty read or a failed write; a closed connection is the sign
  // that the answer came to its end.
  ASSERT_TRUE(client.closed());
  ASSERT_GT(size, big_size);

  // The command is built by hand because read_back() looks in `base`, while this archive lies on
  // tmpfs.
  const run_result python =
      run("python3 " + in_quotes(fs::path(kReader)) + " " + in_quotes(saved) + " list");
  ASSERT_EQ(0, python.status) << python.output;
  const auto entries = parse_listing(python.output);
  ASSERT_EQ(1u, entries.count("big.bin"));
  EXPECT_EQ(big_size, entries.at("big.bin").size);
  // CRC-32 of 5 GiB of zeros.
  EXPECT_EQ("193838c3", entries.at("big.bin").crc);
  const run_result small =
      run("python3 " + in_quotes(fs::path(kReader)) + " " + in_quotes(saved) + " read z.txt");
  EXPECT_EQ(0, small.status);
  EXPECT_EQ("after 5 GiB", small.output) << "an entry that starts past 4 GiB";

  // The local header and the data descriptor carry 64-bit sizes.
  const int fd = ::open(saved.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The fixed part of a local header is 30 bytes. It is read at offset 0, so this expects big.bin
  // to be the first entry.
  char local[30];
  ASSERT_EQ(30, ::pread(fd, local, sizeof local, 0));
  EXPECT_EQ(0, std::memcmp(local, "PK\x03\x04", 4));
  EXPECT_EQ(45, local[4]) << "zip64 needs version 4.5";
  // Bytes 18 to 25 are the two 32-bit sizes, compressed and uncompressed. All ones send a reader
  // to the zip64 extra field.
  EXPECT_EQ(std::string(8, '\xFF'), std::string(local + 18, 8)) << "sizes in the zip64 field";
  // Little-endian 16-bit lengths. The casts stop a byte of 0x80 or more from being sign-extended.
  // For "big.bin" the bytes 7 and 0 give 7.
  const std::uint16_t name_length = static_cast<unsigned char>(local[26]) | static_cast<unsigned char>(local[27]) << 8;
  const std::uint16_t extra_length = static_cast<unsigned char>(local[28]) | static_cast<unsigned char>(local[29]) << 8;
  // Signature 4, CRC 4, then two sizes of 8 bytes each: 24 in all, with the uncompressed size at
  // offset 16. It lies right behind the header, the name, the extra field and the stored data.
  char descriptor[24];
  ASSERT_EQ(24, ::pread(fd, descriptor, sizeof descriptor,
                        static_cast<off_t>(30 + name_length + extra_length + big_size)));
  ::close(fd);
  EXPECT_EQ(0, std::memcmp(descriptor, "PK\x07\x08", 4));
  std::uint64_t described = 0;
  // Copied as it lies in the file, which gives the right number on a little-endian host.
  std::memcpy(&described, descriptor + 16, 8);
  EXPECT_EQ(big_size, described);
}

} // namespace
} // namespace fendrel_test
