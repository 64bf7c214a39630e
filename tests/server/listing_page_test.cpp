// Folder listing page: exact bytes, order, links, escaping, icons, sizes, errors.
#include "server/files/resouces_sources.h"

#include "server/files/page_links.h"

#include "pages_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace fs = std::filesystem;
using http::server2::resources::build_directory_content;
using pages_test::make_file;
using pages_test::temp_folder;
using pages_test::utc;

namespace {

// The fixture gives each test its own root_ folder and calls the page builder directly, without a
// server or a browser.
class ListingPageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Times on the page are local; pin the zone so they are predictable.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ at once.
    tzset();
  }

  std::string page(const std::string& path) {
    // The builder must replace what the string held; if it appended, the byte-for-byte comparison
    // would show this text.
    std::string out = "left over from before";
    build_directory_content(root_.str(), path, out);
    return out;
  }

  // The entry rows of a page, one text per row.
  static std::vector<std::string> rows(const std::string& page) {
    std::vector<std::string> found;
    // Only entry rows start like this: the parent row and the messages have a colspan in their
    // cell, and the header row has a class.
    const std::string start = "<tr><td> <a href='";
    // The 6 is the length of "</tr>\n", so each text found includes its closing tag and newline.
    for (auto at = page.find(start); at != std::string::npos; at = page.find(start, at + 1))
      found.push_back(page.substr(at, page.find("</tr>\n", at) + 6 - at));
    return found;
  }

  // The row whose link is href, or an empty text.
  static std::string entry_row(const std::string& page, const std::string& href) {
    for (const std::string& r : rows(page)) {
      // 18 is the length of "<tr><td> <a href='" and 2 that of "'>". Including the closing quote
      // keeps "/a" from matching the row of "/a.txt". The href must be given as the page writes
      // it, percent-encoded.
      if (r.compare(0, 18 + href.size() + 2, "<tr><td> <a href='" + href + "'>") == 0)
        return r;
    }
    // An empty text lets callers test for a missing row, and makes a find() in it fail rather than
    // throw.
    return std::string();
  }

  static std::string row(const std::string& href, const std::string& icon, const std::string& name,
                         const std::string& time, const std::string& type, const std::string& size) {
    // Nothing is escaped here; callers pass the href and the name exactly as they should appear in
    // the page.
    return "<tr><td> <a href='" + href + "'><IMG class='icon' src='/_internal_/icons/" + icon +
           "'/>&nbsp;" + name + "</a></td>\n<td class='text-center'>" + time +
           "</td>\n<td class='text-center'>" + type + "</td>\n<td class='text-center'>" + size +
           "</td>\n</tr>\n";
  }

  temp_folder root_;
};

// Percent-decoding as the server does it, to prove links round-trip.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two characters after it is copied as it stands. A plus sign also
    // stays a plus and doesn't become a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      // The two digits are read as one byte, so "%E4%B8%AD" turns into the three UTF-8 bytes of 中.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST_F(ListingPageTest, SmallFolderPageMatchesByteForByte) {
  fs::create_directories(root_.path() / "docs" / "sub");
  make_file(root_.path() / "docs" / "B.txt", 1500, utc(2014, 7, 1, 9, 5));
  make_file(root_.path() / "docs" / "a.txt", 0, utc(2014, 7, 1, 9, 5));
  // The first element is the access time, the second the modification time. The folder is dated
  // after it was made because its creation stamped it with the current time.
  struct timespec times[2] = {{utc(2020, 1, 2, 3, 4), 0}, {utc(2020, 1, 2, 3, 4), 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (root_.path() / "docs" / "sub").c_str(), times, 0));

  // Line ends are mixed, "\r\n" in some places and "\n" in others, and both are part of the
  // expected bytes. The 1500-byte and the empty file both show 1KB, and "B.txt" precedes "a.txt"
  // because capitals sort first.
  const std::string expected =
      "<html>\n"
      "<head><link href=\"/_internal_/images/corvane32x32.ico\" rel=\"icon\" />\r\n"
      "<meta content=\"text/html; charset=UTF-8\" http-equiv=\"Content-Type\" /> \r\n"
      "<link href=\"/_internal_/styles/format.css\" type=\"text/css\" rel=\"stylesheet\" />\r\n"
      "<script src=\"/_internal_/scripts/jquery-1.11.1.min.js\"></script>\r\n"
      "<script src=\"/_external_/scripts/customer.js\"></script>\r\n"
      "<title>Content of directory:/docs/..</title>\r\n"
      "</head>\n"
      "<body><center>\n"
      "<div style='width:800px;'> <div style='height:150px;width:100%;margin:0 0 5px;'>"
      "<IMG src='/_internal_/images/corvane.jpg' title='Corvane web file share server'/></div>"
      "<div> <div>"
      "<table class='file-content'> <tr class='header'>"
      "   <td width='39%' class='text-center'>文件名称</td>"
      "   <td width='20%' class='text-center'>修改时间</td>"
      "   <td width='26%' class='text-center'>文件类型</td>"
      "   <td width='15%' class='text-center'>文件大小</td></tr>\n"
      "<tr><td colspan=\"4\"><a href=\"/docs/..\" title=\"Up\">..返回上级</a></td></tr>\n"
      "<tr><td> <a href='/docs/B.txt'><IMG class='icon' src='/_internal_/icons/txt.gif'/>&nbsp;B.txt</a></td>\n"
      "<td class='text-center'>2014/07/01 09:05</td>\n"
      "<td class='text-center'>text/plain</td>\n"
      "<td class='text-center'>1KB</td>\n"
      "</tr>\n"
      "<tr><td> <a href='/docs/a.txt'><IMG class='icon' src='/_internal_/icons/txt.gif'/>&nbsp;a.txt</a></td>\n"
      "<td class='text-center'>2014/07/01 09:05</td>\n"
      "<td class='text-center'>text/plain</td>\n"
      "<td class='text-center'>1KB</td>\n"
      "</tr>\n"
      "<tr><td> <a href='/docs/sub'><IMG class='icon' src='/_internal_/icons/folder.gif'/>&nbsp;sub</a></td>\n"
      "<td class='text-center'>2020/01/02 03:04</td>\n"
      "<td class='text-center'>Folder</td>\n"
      "<td class='text-center'>&nbsp;</td>\n"
      "</tr>\n"
      "</table>\r\n"
      "\n"
      "</div></div>"
      "<div style='width:100%;text-align:center;clear:both;'><center><div>"
      "<iframe width='800' height='100' frameborder='0' scrolling='no' allowtransparency='true' "
      "style='background-color=transparent' src='/_internal_/htmls/main-bottom.html' ></iframe>"
      "</div><div>"
      "<a href='" FENDREL_FEEDBACK_URL "'>意见建议</a>&nbsp;&nbsp;"
      "<a href='" FENDREL_TUNNEL_SITE_URL "' target='_blank'>外网共享插件提供商</a>"
      "</div></center></div>"
      "</div></center></body>\n"
      "</html>\n";
  // The two feedback and tunnel addresses are macros joined into the literal at compile time, so
  // the expected text follows the build's settings.
  EXPECT_EQ(expected, page("/docs"));
  // The trailing slash changes nothing but nothing else either.
  EXPECT_EQ(expected, page("/docs/"));
}

TEST_F(ListingPageTest, DatesAreTheServersLocalTime) {
  // The sign in a TZ value is reversed: CST-8 is eight hours ahead of UTC, so 20:05 becomes 04:05
  // the next day. EST5EDT is five hours behind in January, which moves 03:05 back into the
  // previous year, and four behind in July, which turns 12:00 into 08:00.
  struct {
    const char* zone;
    std::time_t mtime;
    std::string text;
  } cases[] = {
      {"CST-8", utc(2014, 7, 1, 20, 5), "2014/07/02 04:05"}, // a day ahead of UTC
      {"EST5EDT,M3.2.0,M11.1.0", utc(2014, 1, 1, 3, 5), "2013/12/31 22:05"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2014, 7, 1, 12, 0), "2014/07/01 08:00"}, // summer time
  };
  for (const auto& c : cases) {
    make_file(root_.path() / "f.txt", 1, c.mtime);
    // The zone is process-wide state, so it is changed for each case just before the page is
    // built.
    setenv("TZ", c.zone, 1);
    tzset();
    const std::string r = entry_row(page("/"), "/f.txt");
    EXPECT_NE(std::string::npos, r.find("<td class='text-center'>" + c.text + "</td>")) << c.zone << r;
  }
  // Restores the pinned zone, so code that runs later in this process doesn't inherit the last
  // case's.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(ListingPageTest, EmptyFolderHasParentRowAndNoFileFound) {
  std::string out = page("/");
  EXPECT_NE(std::string::npos,
            out.find("<tr><td colspan=\"4\"><a href=\"/\" title=\"Up\">..返回上级</a></td></tr>\n"
                     "<tr><td colspan=\"4\">No file found！</td></tr> \n</table>\r\n\n"));
  // The "No file found" row is a message, not an entry, and rows() must not pick it up.
  EXPECT_TRUE(rows(out).empty());
}

TEST_F(ListingPageTest, EntriesSortByCodePointCaseSensitiveFoldersMixed) {
  // The names cover digits, both letter cases, a leading dot, an underscore and letters of two and
  // three UTF-8 bytes.
  for (const char* name : {"a.txt", "B.txt", "_x", "中.txt", "é.txt", ".hidden", "Z", "10", "9"})
    make_file(root_.path() / name, 1);
  fs::create_directory(root_.path() / "sub");
  fs::create_directory(root_.path() / "A-dir");

  std::vector<std::string> names;
  for (const std::string& r : rows(page("/"))) {
    // The displayed name lies between "&nbsp;", six characters long, and the "</a>" that closes
    // the link.
    auto begin = r.find("&nbsp;") + 6;
    names.push_back(r.substr(begin, r.find("</a>") - begin));
  }
  // Comparison goes character by character, so "10" precedes "9". UTF-8 bytes sort in code point
  // order, which puts é (C3 A9) before 中 (E4 B8 AD) and both after ASCII.
  std::vector<std::string> expected = {".hidden", "10",    "9",     "A-dir",  "B.txt",
                                       "Z",       "_x",    "a.txt", "sub",    "é.txt", "中.txt"};
  EXPECT_EQ(expected, names);
}

TEST_F(ListingPageTest, ParentLinkTitleAndEntryLinksFollowTheRequestPath) {
  fs::create_directories(root_.path() / "docs");
  make_file(root_.path() / "f", 1);
  make_file(root_.path() / "docs" / "f", 1);
  // The root, given as "/" or as an empty path, is its own parent, while a folder's parent link is
  // its path with "/.." added. A trailing slash in the request must not produce a double slash in
  // the links.
  struct {
    std::string path, up, entry;
  } cases[] = {
      {"/", "/", "/f"},
      {"", "/", "/f"},
      {"/docs", "/docs/..", "/docs/f"},
      {"/docs/", "/docs/..", "/docs/f"},
  };
  for (const auto& c : cases) {
    std::string out = page(c.path);
    EXPECT_NE(std::string::npos, out.find("<title>Content of directory:" + c.up + "</title>\r\n")) << c.path;
    EXPECT_NE(std::string::npos, out.find("<a href=\"" + c.up + "\" title=\"Up\">")) << c.path;
    EXPECT_FALSE(entry_row(out, c.entry).empty()) << c.path;
  }
}

TEST_F(ListingPageTest, AwkwardNamesAreEscapedAndLinksDecodeBackToTheName) {
  // One name needs two encodings: the link is percent-encoded and the visible text HTML-escaped.
  // "R&D <1>.txt" has %26, %20, %3C and %3E in its href but &amp;, &lt; and &gt; in its text.
  // Letters, digits, '-', '_', '.' and '~' stay unchanged in both.
  struct {
    std::string name, href, text;
  } cases[] = {
      {"a+b c.txt", "a%2Bb%20c.txt", "a+b c.txt"},
      {"R&D <1>.txt", "R%26D%20%3C1%3E.txt", "R&amp;D &lt;1&gt;.txt"},
      {"say \"hi\" 'x'.txt", "say%20%22hi%22%20%27x%27.txt", "say &quot;hi&quot; &#39;x&#39;.txt"},
      {"100%.txt", "100%25.txt", "100%.txt"},
      {"中文.txt", "%E4%B8%AD%E6%96%87.txt", "中文.txt"},
      {"plain-name_1.0~", "plain-name_1.0~", "plain-name_1.0~"},
      {"x?y#z;w=v", "x%3Fy%23z%3Bw%3Dv", "x?y#z;w=v"},
  };
  // The folder's own name needs escaping as well, so the title and the parent link are tested
  // along with the entries.
  fs::create_directories(root_.path() / "a&b c");
  for (const auto& c : cases)
    make_file(root_.path() / "a&b c" / c.name, 1);

  // The builder takes the decoded path and encodes it again for the links, leaving the slashes as
  // separators.
  std::string out = page("/a&b c/");
  EXPECT_NE(std::string::npos, out.find("<title>Content of directory:/a&amp;b c/..</title>"));
  EXPECT_NE(std::string::npos, out.find("<a href=\"/a%26b%20c/..\" title=\"Up\">"));
  for (const auto& c : cases) {
    std::string href = "/a%26b%20c/" + c.href;
    auto at = out.find("<a href='" + href + "'>");
    // This must be an ASSERT because the next search starts at `at`.
    ASSERT_NE(std::string::npos, at) << c.name;
    EXPECT_NE(std::string::npos, out.find("'/>&nbsp;" + c.text + "</a></td>", at)) << c.name;
    // Decoding the whole href must give back the request path and the file name, which is what the
    // server needs to find the file again.
    EXPECT_EQ("/a&b c/" + c.name, url_decode(href)) << c.name;
  }
}

TEST_F(ListingPageTest, IconAndTypeChosenFromTheExtension) {
  // What follows the last dot counts: "a.tar.gz" is typed by "gz" and "a.b.DOC" gets the icon for
  // "doc". The type lookup keeps the case, so "z.Z" is known while "Photo.JPG" falls back to
  // application/octet-stream. A plain file named "x.Folder" gets the folder icon through its
  // extension.
  struct {
    std::string name, icon, type;
  } cases[] = {
      {"Photo.JPG", "jpg.gif", "application/octet-stream"}, // icon folds case, type does not
      {"photo.jpg", "jpg.gif", "image/jpeg"},
      {"a.tar.gz", "unknown.gif", "application/x-gzip"},
      {"readme", "unknown.gif", "application/octet-stream"},
      {".profile", "unknown.gif", "application/octet-stream"},
      {"trailing.", "unknown.gif", "application/octet-stream"},
      {"Page.HTML", "html.gif", "application/octet-stream"},
      {"x.Folder", "folder.gif", "application/octet-stream"},
      {"song.mp3", "mp3.gif", "audio/x-mpeg"},
      {"a.b.DOC", "doc.gif", "application/octet-stream"},
      {"z.Z", "unknown.gif", "application/x-compress"},
  };
  for (const auto& c : cases)
    make_file(root_.path() / c.name, 10);
  fs::create_directory(root_.path() / "dir.jpg");

  std::string out = page("/");
  for (const auto& c : cases) {
    // These names need no percent-encoding, so the slash and the name already form the href.
    std::string r = entry_row(out, "/" + c.name);
    EXPECT_NE(std::string::npos, r.find("src='/_internal_/icons/" + c.icon + "'/>")) << c.name << r;
    EXPECT_NE(std::string::npos, r.find("<td class='text-center'>" + c.type + "</td>")) << c.name << r;
  }
  // A folder gets the folder icon and no size whatever its name says.
  std::string r = entry_row(out, "/dir.jpg");
  // The name ends in .jpg, yet the entry is a directory, and that must win over the extension.
  EXPECT_NE(std::string::npos, r.find("icons/folder.gif'")) << r;
  EXPECT_NE(std::string::npos, r.find("<td class='text-center'>Folder</td>\n<td class='text-center'>&nbsp;</td>")) << r;
}

TEST_F(ListingPageTest, SizesAreWholeKibAndNeverBelowOne) {
  // Sizes are divided by 1024 and rounded down, with 1 as the least: 2047 gives 1KB, 3071 gives
  // 2KB and an empty file still 1KB. The last case, 6 GiB, gives 6 * 1048576 = 6291456.
  struct {
    const char* name;
    std::uintmax_t size;
    const char* text;
  } cases[] = {
      {"s0", 0, "1KB"},          {"s1023", 1023, "1KB"},      {"s1024", 1024, "1KB"},
      {"s1025", 1025, "1KB"},    {"s2047", 2047, "1KB"},      {"s2048", 2048, "2KB"},
      {"s3071", 3071, "2KB"},    {"s5m", 5u << 20, "5120KB"},
      {"s6g", 6ull << 30, "6291456KB"}, // past 32 bits; the file is sparse
  };
  for (const auto& c : cases)
    make_file(root_.path() / c.name, c.size);
  std::string out = page("/");
  for (const auto& c : cases) {
    std::string r = entry_row(out, "/" + std::string(c.name));
    // The closing row tag belongs to the expected text, so the match is tied to the last column.
    std::string cell = "<td class='text-center'>" + std::string(c.text) + "</td>\n</tr>\n";
    // entry_row() returns an empty text for a missing row, and the unsigned subtraction below
    // would then wrap to a huge offset.
    ASSERT_GT(r.size(), cell.size()) << c.name;
    EXPECT_EQ(cell, r.substr(r.size() - cell.size())) << c.name;
  }
}

TEST_F(ListingPageTest, EntryWhoseStatusCannotBeReadStillGetsItsRow) {
  fs::create_symlink("nowhere.txt", root_.path() / "dangling.txt");
  // A link that points to itself fails with a different error than a missing target, but must give
  // the same row.
  fs::create_symlink("loop", root_.path() / "loop");
  std::string out = page("/");
  EXPECT_NE(std::string::npos,
            out.find(row("/dangling.txt", "folder.gif", "dangling.txt", "Unknown", "Folder", "&nbsp;")));
  // Neither entry can be identified as a file, so both are shown like folders, with "Unknown" as
  // the date and no size.
  EXPECT_NE(std::string::npos, out.find(row("/loop", "folder.gif", "loop", "Unknown", "Folder", "&nbsp;")));
}

TEST_F(ListingPageTest, MissingFolderShowsTheErrorMessage) {
  make_file(root_.path() / "file.txt", 1);
  // The messages are the system's texts for the two errors. The trailing slash on "/file.txt/"
  // asks for a directory where a plain file exists.
  struct {
    std::string path, message;
  } cases[] = {
      {"/gone", "No such file or directory"},
      {"/file.txt/", "Not a directory"},
  };
  for (const auto& c : cases) {
    std::string out = page(c.path);
    EXPECT_NE(std::string::npos, out.find("<tr><td colspan=\"4\">访问出错,错误信息:" + c.message +
                                          "</td></tr> \n</table>\r\n"))
        << c.path;
    EXPECT_TRUE(rows(out).empty());
  }
}

// Builds the page as an unprivileged user when the tests run as root, since
// root reads any folder.
std::string page_as_unprivileged(const std::string& root, const std::string& path) {
  // Without root rights the permissions already apply to this process, so the page is built
  // directly.
  if (::geteuid() != 0) {
    std::string out;
    build_directory_content(root, path, out);
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0)
    return "pipe failed";
  // Giving up root can't be undone and affects the whole process, so it happens in a child that
  // sends the page back through a pipe.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups. If a step fails, the child leaves before building the page, since a page built as
    // root would prove nothing.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(2);
    std::string out;
    build_directory_content(root, path, out);
    const char* p = out.data();
    std::size_t left = out.size();
    // A write to a pipe may take only part of the data, so the loop goes on from where the last
    // one ended.
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0)
        ::_exit(3);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // The pipe is emptied before waitpid() because a page larger than its buffer would keep the
  // child blocked in write(). The loop ends when the child exits, as the parent has closed its own
  // write end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The status is collected only to reap the child. A child that failed early shows up as an empty
  // page, in which the caller's expected row is missing.
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST_F(ListingPageTest, FolderWithoutReadAccessShowsNoAccessRow) {
  fs::create_directory(root_.path() / "locked");
  make_file(root_.path() / "locked" / "secret.txt", 1);
  // The other user must be able to pass through the root folder; otherwise the refusal could come
  // from there and not from "locked".
  fs::permissions(root_.path(), fs::perms::all);
  fs::permissions(root_.path() / "locked", fs::perms::none);

  std::string out = page_as_unprivileged(root_.str(), "/locked");
  EXPECT_NE(std::string::npos,
            out.find("<tr><td colspan=\"4\">无访问权限！</td></tr> \n</table>\r\n"))
      << out;
  // Even the name of a file inside the locked folder must not appear in the page.
  EXPECT_EQ(std::string::npos, out.find("secret"));
}

TEST(ClockTest, CurrentSecondsIsUnixTime) {
  // The clock is read before and after the call, so the test holds even if a second ticks over in
  // between; comparing with a single reading could fail then.
  long before = static_cast<long>(std::time(nullptr));
  long now = http::server2::resources::get_current_seconds();
  long after = static_cast<long>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

} // namespace
