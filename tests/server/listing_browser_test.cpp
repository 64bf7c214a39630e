// The listing page served by fendrel-serve and opened in headless Chromium:
// the table renders with every entry, and the icons, the banners and the
// style sheet arrive and are drawn.
#include "devtools_pipe.h"
#include "pages_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pages_test::make_file;
using pages_test::temp_folder;

namespace {

using clock_type = std::chrono::steady_clock;

// A child process in a process group of its own, with one output captured.
class child_process {
public:
  // capture_fd: 1 or 2, the stream read through read_some().
  child_process(const std::vector<std::string>& argv, int capture_fd) {
    // Both pipe ends close on exec; the copies made by dup2 lose that flag, so the captured stream
    // is the one pipe descriptor the new program inherits.
    int fds[2];
    // After a failure here pid_ and out_ both stay -1, so started() reports false and the
    // destructor has nothing to stop or close.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Standard input and the output that isn't captured go to /dev/null, so the child can't wait
      // for input or mix its other output into the test log.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, capture_fd == 1 ? 2 : 1);
      ::dup2(fds[1], capture_fd);
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      // execv takes argv[0] as a path without searching PATH and finds the end of the list by this
      // null pointer.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now, so a read reports the end of the stream once the
    // child and its helpers have closed theirs.
    out_ = fds[0];
  }
  // stop() returns at once for a child already reaped, so this is harmless after an earlier stop()
  // or wait().
  ~child_process() {
    stop(SIGKILL);
    if (out_ >= 0)
      ::close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Appends what arrives until done(text) holds, the stream ends or the
  // deadline passes; returns whether done(text) held.
  bool read_until(std::string& text, clock_type::time_point deadline,
                  const std::function<bool(const std::string&)>& done) {
    // The condition is tested before each read, so text that already satisfies it returns true
    // without touching the pipe.
    while (!done(text)) {
      // The time left is worked out afresh on each pass, so a slow trickle of output can't stretch
      // the deadline. A remainder below one millisecond rounds to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left.count() <= 0)
        return false;
      pollfd p = {out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char buffer[8192];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      // At the end of the stream or on a read error no more text can come, so the condition gets
      // its last test here.
      if (n <= 0)
        return done(text);
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Signals the whole group and reaps the child; returns its wait status.
  int stop(int signal) {
    // Besides saving work, this guard keeps the kill below from running with pid_ at -1, where
    // -pid_ would address process 1.
    if (pid_ <= 0)
      return status_;
    ::kill(-pid_, signal);
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    // With WNOHANG, waitpid returns 0 while the child still runs. It gets ten seconds to obey the
    // signal, then the whole group is killed and the blocking waitpid collects it.
    while (::waitpid(pid_, &status_, WNOHANG) == 0) {
      if (clock_type::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      ::usleep(20000);
    }
    ::kill(-pid_, SIGKILL); // helpers the browser left behind
    // The id may be reused by the system once the child is reaped, so it is forgotten here and
    // later calls return the stored status.
    pid_ = -1;
    return status_;
  }

  // Waits for the child to end by itself; false when the deadline passes.
  bool wait(clock_type::time_point deadline) {
    // A child that never started, or was reaped earlier, makes this return true at once; browse()
    // therefore checks started() separately.
    while (pid_ > 0) {
      pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return true;
      }
      // The child keeps running after this false; stopping it is left to stop() or the destructor.
      if (clock_type::now() > deadline)
        return false;
      ::usleep(20000);
    }
    return true;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
};

// Pixels are packed three bytes each, row after row from the top, without padding or alpha.
struct rgb_image {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  unsigned count(const std::function<bool(int, int, int)>& match) const {
    unsigned n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      n += match(rgb[i], rgb[i + 1], rgb[i + 2]) ? 1 : 0;
    return n;
  }
  unsigned count_exact(int r, int g, int b) const {
    return count([=](int pr, int pg, int pb) { return pr == r && pg == g && pb == b; });
  }
  // The tolerance is inclusive and applies to each channel by itself: a red of 0x15 (21) with
  // tolerance 12 accepts 9 to 33.
  unsigned count_near(int r, int g, int b, int tolerance) const {
    return count([=](int pr, int pg, int pb) {
      return std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
    });
  }
};

// Reads a big-endian number, so the bytes 00 00 03 E8 give 1000. The cast to uint8_t comes first
// because a signed char of 0x80 or more would otherwise spread its sign over the higher bits. The
// caller makes sure that four bytes exist at `at`.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// 8-bit RGB or RGBA, not interlaced: what the browser's screenshots are.
bool decode_png(const std::string& png, rgb_image& image) {
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    return false;
  std::string idat;
  unsigned channels = 0;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
  // besides the data. The checksum is stepped over, not compared.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = be32(png, at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size())
      return false;
    // The header's data starts at +8: width, height, then depth at +16, colour type at +17 and
    // interlace at +20. Colour type 2 is RGB and 6 is RGBA.
    if (type == "IHDR") {
      image.width = be32(png, at + 8);
      image.height = be32(png, at + 12);
      int depth = png[at + 16], colour = png[at + 17], interlace = png[at + 20];
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        return false;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The compressed data is one zlib stream that may be cut across several IDAT chunks, so the
      // pieces are joined before inflating.
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (!channels || image.width == 0 || image.height == 0)
    return false;
  const std::size_t stride = std::size_t(image.width) * channels;
  // Each row is preceded by one filter byte: an RGB row 1000 pixels wide takes 3001 bytes here and
  // 3000 once decoded.
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf raw_size = raw.size();
  // uncompress sets raw_size to what it really produced, so an image with too few rows is refused
  // as well as a corrupt one.
  if (::uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_size != raw.size())
    return false;
  // The row above the first one counts as all zeros, which is what `previous` starts with.
  std::vector<std::uint8_t> pixels(stride * image.height), previous(stride, 0);
  for (unsigned y = 0; y < image.height; ++y) {
    const std::uint8_t* line = &raw[y * (stride + 1)];
    std::uint8_t* out = &pixels[y * stride];
    for (std::size_t x = 0; x < stride; ++x) {
      // Filters work on bytes, not pixels: a is the same channel one pixel to the left, b the byte
      // above, c the one above and to the left. Left of the first pixel counts as 0.
      int a = x >= channels ? out[x - channels] : 0;
      int b = previous[x];
      int c = x >= channels ? previous[x - channels] : 0;
      int v = line[1 + x];
      switch (line[0]) {
      case 0: break;
      case 1: v += a; break;
      case 2: v += b; break;
      case 3: v += (a + b) / 2; break;
      case 4: {
        // The Paeth filter picks the neighbour closest to a + b - c, with ties going to a, then b.
        // For a=10, b=20, c=12, p is 18 and the distances are 8, 2 and 6, so b is added.
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        break;
      }
      default: return false;
      }
      // The sum wraps modulo 256, as the filters require: 200 + 100 is stored as 44.
      out[x] = static_cast<std::uint8_t>(v);
    }
    // The next row's filters refer to reconstructed bytes, so the decoded row is kept rather than
    // the filtered one.
    previous.assign(out, out + stride);
  }
  image.rgb.clear();
  for (std::size_t i = 0; i < pixels.size(); i += channels)
    image.rgb.insert(image.rgb.end(), &pixels[i], &pixels[i] + 3);
  return true;
}

// Counts matches that don't overlap, so "aa" occurs twice in "aaaa". The piece must not be empty,
// or the search would not advance.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++n;
  return n;
}

// The listing page's screenshot: style sheet, every icon and both banners drawn.
void expect_page_drawn(const fs::path& shot) {
  rgb_image image;
  // A failed ASSERT leaves just this function, and the calling test goes on.
  ASSERT_TRUE(decode_png(pages_test::read_file(shot), image)) << shot;
  // The size matches the callers' --window-size=1000,800 because browse() fixes the device scale
  // factor at 1.
  EXPECT_EQ(1000u, image.width);
  EXPECT_EQ(800u, image.height);
  // The style sheet paints the header row #dbdbdb.
  EXPECT_GT(image.count_exact(0xdb, 0xdb, 0xdb), 5000u) << "style sheet not applied";
  // Each icon's label band is drawn in its family colour.
  struct {
    const char* icon;
    int r, g, b;
  } icons[] = {
      {"doc", 0x2B, 0x5C, 0xB8}, {"txt", 0x5F, 0x6B, 0x76},    {"jpg", 0x2E, 0x9D, 0x4E},
      {"mp3", 0x8B, 0x3F, 0xB5}, {"unknown", 0x9A, 0xA0, 0xA6}, {"folder", 0xF2, 0xC1, 0x4E},
  };
  // Exact matching relies on the sRGB profile that browse() forces; another colour profile could
  // shift these values.
  for (const auto& i : icons)
    EXPECT_GT(image.count_exact(i.r, i.g, i.b), 30u) << i.icon << ".gif not drawn";
  // The header banner's dark blue and the bottom banner's pale blue (JPEG, so near).
  EXPECT_GT(image.count_near(0x15, 0x32, 0x5C, 12), 1000u) << "header banner not drawn";
  EXPECT_GT(image.count_near(0xD3, 0xE3, 0xF4, 6), 1000u) << "bottom banner not drawn";
}

// Each test gets its own server process on a fresh folder. serve_options_ must be filled before
// SetUp() runs, hence in a constructor, while credentials_ is read at each browse() and can be set
// in the test body.
class ListingBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    chromium_ = fendrel_test::find_program({"chromium", "chromium-browser"});
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed";
    share_ = tmp_.path() / "share";
    fs::create_directories(share_ / "sub");
    make_file(share_ / "a.txt", 10);
    make_file(share_ / "photo.jpg", 3000);
    make_file(share_ / "song.mp3", 5000);
    make_file(share_ / "readme", 1);
    // The ampersand, space and non-ASCII letters make this entry exercise both link encoding and
    // HTML escaping.
    make_file(share_ / "R&D 报告.doc", 2048);

    std::vector<std::string> serve = {FENDREL_SERVE, "--address", "127.0.0.1", "--port", "0", "--threads", "2"};
    serve.insert(serve.end(), serve_options_.begin(), serve_options_.end());
    serve.push_back(share_.string());
    server_.reset(new child_process(serve, 2));
    ASSERT_TRUE(server_->started());
    // The server announces the port it got: "... sharing <folder> on 127.0.0.1:<port>".
    std::string log;
    const std::string marker = " on 127.0.0.1:";
    bool announced = server_->read_until(log, clock_type::now() + std::chrono::seconds(30),
                                         [&](const std::string& text) {
                                           auto at = text.find(marker);
                                           // Waiting for the newline as well matters because a
                                           // read may end in the middle of the number, and 45123
                                           // could be taken for 45.
                                           return at != std::string::npos && text.find('\n', at) != std::string::npos;
                                         });
    ASSERT_TRUE(announced) << log;
    auto at = log.find(marker) + marker.size();
    port_ = std::stoi(log.substr(at, log.find('\n', at) - at));
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // TearDown() also runs after a skipped SetUp(), when no server was made.
    if (server_)
      server_->stop(SIGTERM);
  }

  // Runs the browser on the listing page of `path` with the given extra
  // options and returns what it wrote to standard output.
  std::string browse(const std::vector<std::string>& options, const std::string& path = "/") {
    // A new profile directory for each run keeps cached files and remembered logins of one run out
    // of the next.
    std::vector<std::string> argv = fendrel_test::headless_chromium(
        chromium_, (tmp_.path() / ("profile" + std::to_string(runs_++))).string());
    argv.insert(argv.end(), {"--hide-scrollbars", "--force-device-scale-factor=1",
                             "--force-color-profile=srgb"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://" + credentials_ + "127.0.0.1:" + std::to_string(port_) + path);
    child_process browser(argv, 1);
    std::string out;
    EXPECT_TRUE(browser.started());
    auto deadline = clock_type::now() + std::chrono::seconds(90);
    // The condition never holds, so this collects output until the browser closes its stream or
    // the deadline passes; wait() then shares the same deadline.
    browser.read_until(out, deadline, [](const std::string&) { return false; });
    EXPECT_TRUE(browser.wait(deadline)) << "the browser did not finish";
    return out;
  }

  temp_folder tmp_;
  // Extra options of fendrel-serve, and "user:password@" for the address.
  std::vector<std::string> serve_options_;
  std::string credentials_;
  fs::path share_;
  std::string chromium_;
  // Declared after tmp_ and therefore destroyed before it, so the server is gone before the folder
  // it serves.
  std::unique_ptr<child_process> server_;
  int port_ = 0;
  int runs_ = 0;
};

TEST_F(ListingBrowserTest, TableRendersEveryEntryWithItsIcon) {
  // The browser prints its parsed tree, not the bytes sent: tag names come out in lower case and
  // attributes in double quotes, which is why the texts below differ from the server's own markup.
  std::string dom = browse({"--dump-dom"});
  ASSERT_NE(std::string::npos, dom.find("<title>Content of directory:/</title>")) << dom;
  EXPECT_EQ(1u, count_of(dom, "<tr class=\"header\">"));
  EXPECT_EQ(1u, count_of(dom, "title=\"Up\">..返回上级</a>"));
  struct {
    const char* href;
    const char* icon;
    const char* text;
  } entries[] = {
      {"/R%26D%20%E6%8A%A5%E5%91%8A.doc", "doc.gif", "R&amp;D 报告.doc"},
      {"/a.txt", "txt.gif", "a.txt"},
      {"/photo.jpg", "jpg.gif", "photo.jpg"},
      {"/readme", "unknown.gif", "readme"},
      {"/song.mp3", "mp3.gif", "song.mp3"},
      {"/sub", "folder.gif", "sub"},
  };
  // Positions in the dump must rise from entry to entry. "R&D" comes before "a.txt" because
  // capital letters sort first.
  std::size_t previous = 0;
  for (const auto& e : entries) {
    std::string link = std::string("<a href=\"") + e.href + "\"><img class=\"icon\" src=\"/_internal_/icons/" +
                       e.icon + "\">&nbsp;" + e.text + "</a>";
    auto at = dom.find(link);
    EXPECT_NE(std::string::npos, at) << link;
    EXPECT_LT(previous, at) << "out of order: " << e.text;
    previous = at;
  }
  // Guards against extra entries. The count of plain "<tr>" below leaves out the header row, which
  // carries a class.
  EXPECT_EQ(6u, count_of(dom, "<img class=\"icon\""));
  EXPECT_EQ(7u, count_of(dom, "<tr>")); // the parent row and six entries
}

TEST_F(ListingBrowserTest, IconsBannersAndStyleSheetAreDrawn) {
  const fs::path artifacts = fs::path(FENDREL_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "listing_page.png";
  // A picture left by an earlier run would otherwise pass the check even if the browser wrote
  // nothing.
  fs::remove(shot);
  browse({"--window-size=1000,800", "--screenshot=" + shot.string()});

  expect_page_drawn(shot);
}

TEST_F(ListingBrowserTest, EveryListingOffersItsFolderAsAZipInBothLayouts) {
  // "/sub" and "/sub/" must both give "/sub/?zip", with one slash before the query, and the wide
  // and the narrow window must find the same link.
  const struct {
    const char* path;
    const char* window;
    const char* link;
  } cases[] = {
      {"/", "--window-size=1000,800", "<a id=\"fx-zip\" href=\"/?zip\" class=\"fx-control\">打包下载</a>"},
      {"/", "--window-size=375,800", "<a id=\"fx-zip\" href=\"/?zip\" class=\"fx-control\">打包下载</a>"},
      {"/sub", "--window-size=1000,800", "<a id=\"fx-zip\" href=\"/sub/?zip\" class=\"fx-control\">打包下载</a>"},
      {"/sub/", "--window-size=375,800", "<a id=\"fx-zip\" href=\"/sub/?zip\" class=\"fx-control\">打包下载</a>"},
  };
  for (const auto& c : cases) {
    const std::string dom = browse({"--dump-dom", c.window}, c.path);
    EXPECT_EQ(1u, count_of(dom, c.link)) << c.path << " " << c.window << "\n" << dom;
  }
}

// A share behind a password: the browser shows it only with the password.
class ProtectedListingBrowserTest : public ListingBrowserTest {
protected:
  // The base class has already built tmp_, and SetUp() starts the server later, so the option
  // arrives in time. The file lies beside the share, not in it, and so adds no entry to the
  // listing.
  ProtectedListingBrowserTest() {
    const fs::path password = tmp_.path() / "password";
    pages_test::write_file(password, "open-sesame\n");
    serve_options_ = {"--password-file", password.string()};
  }
};

TEST_F(ProtectedListingBrowserTest, CredentialsInTheAddressShowTheListingAndItsIcons) {
  credentials_ = "visitor:open-sesame@";
  const std::string dom = browse({"--dump-dom"});
  EXPECT_NE(std::string::npos, dom.find("<title>Content of directory:/</title>")) << dom;
  // This counts image elements, which exist even if their files are refused; the screenshot below
  // shows that the icons were delivered too.
  EXPECT_EQ(6u, count_of(dom, "<img class=\"icon\""));

  const fs::path shot = tmp_.path() / "protected.png";
  browse({"--window-size=1000,800", "--screenshot=" + shot.string()});
  expect_page_drawn(shot);
}

TEST_F(ProtectedListingBrowserTest, AWrongPasswordShowsNoListing) {
  // The wrong password begins with the right one, so a comparison that stopped at the shorter
  // length would be caught.
  credentials_ = "visitor:open-sesame2@";
  const std::string dom = browse({"--dump-dom"});
  EXPECT_EQ(std::string::npos, dom.find("Content of directory")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("a.txt")) << dom;
}

} // namespace
