// The page's upload control in headless Chromium against fendrel-serve: two files picked in
// the file input land byte-exact, with a progress bar per file, on a phone-sized page.
#include "../common/test_support.h"
#include "devtools_pipe.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <random>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using fendrel_test::eventually;
using fendrel_test::kListening;
using test_support::read_file;

namespace {

// Fixture that runs a serve process and a headless browser for each test. SetUp only makes the
// folders; the test calls start() with its own options, which launches the server first because
// the browser's URLs need its port.
class UploadBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs.
    if (::access("/usr/bin/chromium", X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    base = fs::temp_directory_path() / fs::unique_path("fendrel-upload-page-%%%%-%%%%");
    fs::create_directories(base / "share" / "in");
  }
  void TearDown() override {
    // The browser goes first, then the server, and the folder last, because the browser's profile
    // and the share both lie inside it.
    browser.reset();
    serve.reset();
    // With the error code a failed removal does not throw, also after a skip, when base is still
    // empty.
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  void start(const std::vector<std::string>& extra) {
    // Port 0 lets the system choose a free one; the real number is read below from the line the
    // server prints when it listens.
    std::vector<std::string> args = {"--address", "127.0.0.1", "--port", "0", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((base / "share").string());
    serve = std::make_unique<fendrel_test::serve_process>(args);
    const auto match = serve->wait_for(kListening);
    ASSERT_FALSE(match.empty());
    port = match[2].str();
    browser = std::make_unique<fendrel_test::devtools_browser>("/usr/bin/chromium",
                                                               (base / "profile").string());
  }

  // False too while the page is between two documents (the reload).
  bool evaluates_true(const std::string& expression) {
    try {
      // Only a real boolean counts, so expressions that yield an object or element need the "!!"
      // in front.
      const Json::Value value = browser->evaluate(expression);
      return value.isBool() && value.asBool();
    } catch (const std::exception&) {
      return false;
    }
  }

  fs::path base;
  std::string port;
  std::unique_ptr<fendrel_test::serve_process> serve;
  std::unique_ptr<fendrel_test::devtools_browser> browser;
};

TEST_F(UploadBrowserTest, TwoPickedFilesLandByteExactWithProgress) {
  start({"--upload"});
  // A phone's screen: the control must work in the phone layout.
  browser->open_page();
  browser->emulate(390, 800, true);
  // Slow enough that the progress can be seen.
  Json::Value network;
  network["offline"] = false;
  network["latency"] = 0;
  // -1 means no limit. The upload rate is 1 MiB per second, so the 3 MiB file takes about three
  // seconds, long enough to catch its bar part way.
  network["downloadThroughput"] = -1;
  network["uploadThroughput"] = 1 << 20;
  browser->call("Network.emulateNetworkConditions", network);
  browser->navigate("http://127.0.0.1:" + port + "/in/");
  ASSERT_TRUE(eventually([&] { return evaluates_true("!!document.getElementById('fx-upload')"); }, 30s));
  EXPECT_TRUE(evaluates_true("document.getElementById('fx-upload').textContent === '上传文件'"));
  EXPECT_TRUE(evaluates_true("document.getElementById('fx-upload').getBoundingClientRect().right <= 390"));

  std::string big(3 << 20, '\0');
  // A fixed seed, so each run sends the same bytes.
  std::mt19937 generator(11);
  for (auto& c : big)
    c = static_cast<char>(generator());
  const fs::path one = base / "照片 1.jpg";
  const fs::path two = base / "note.txt";
  std::ofstream(one.string(), std::ios::binary) << big;
  std::ofstream(two.string(), std::ios::binary) << "a note\n";

  const int document = browser->call("DOM.getDocument")["root"]["nodeId"].asInt();
  Json::Value query;
  query["nodeId"] = document;
  query["selector"] = "#fx-upload-input";
  const int input = browser->call("DOM.querySelector", query)["nodeId"].asInt();
  // querySelector answers node id 0 when nothing matches.
  ASSERT_NE(input, 0);
  Json::Value pick;
  pick["nodeId"] = input;
  // Paths, not contents: the browser reads the files itself. The large one comes first because the
  // check below expects the first bar to be the one part way.
  pick["files"].append(one.string());
  pick["files"].append(two.string());
  browser->call("DOM.setFileInputFiles", pick);

  // Both rows at once, the first one under way.
  ASSERT_TRUE(eventually([&] {
    return evaluates_true("(function () { var bars = document.querySelectorAll('#fx-uploads progress');"
                          " return bars.length === 2 && bars[0].value > 0 && bars[0].value < 100; })()");
  }, 30s));
  const std::string png = browser->screenshot();
  std::ofstream(FENDREL_BINARY_DIR "/tests/server/upload_progress.png", std::ios::binary) << png;
  // A PNG begins with one non-text byte followed by these three letters.
  EXPECT_EQ(png.substr(1, 3), "PNG");

  // The contents are compared as soon as both names exist, so a file has to be complete when it
  // appears under its final name.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(base / "share/in/note.txt") && fs::exists(base / "share/in/照片 1.jpg");
  }, 60s));
  EXPECT_TRUE(read_file(base / "share/in/照片 1.jpg") == big);
  EXPECT_EQ(read_file(base / "share/in/note.txt"), "a note\n");
  // Then the listing comes back with both.
  EXPECT_TRUE(eventually([&] {
    return evaluates_true("!document.getElementById('fx-uploads') &&"
                          " document.body.textContent.indexOf('照片 1.jpg') >= 0 &&"
                          " document.body.textContent.indexOf('note.txt') >= 0");
  }, 30s));
}

// On a desktop-sized page, a file dropped on the listing is uploaded too.
TEST_F(UploadBrowserTest, FileDroppedOnThePageLands) {
  start({"--upload"});
  browser->open_page();
  browser->emulate(1200, 800, false);
  browser->navigate("http://127.0.0.1:" + port + "/in/");
  ASSERT_TRUE(eventually([&] { return evaluates_true("!!document.getElementById('fx-upload')"); }, 30s));
  const fs::path dropped = base / "拖放 文件.txt";
  std::ofstream(dropped.string(), std::ios::binary) << "dropped\n";
  // The same order as a real drag: entering the page, moving over it, letting go. The point (400,
  // 300) lies well inside the 1200 by 800 page.
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    Json::Value drag;
    drag["type"] = type;
    drag["x"] = 400;
    drag["y"] = 300;
    // Set as an empty array on purpose, since an untouched Json::Value would be sent as null.
    drag["data"]["items"] = Json::Value(Json::arrayValue);
    drag["data"]["files"].append(dropped.string());
    drag["data"]["dragOperationsMask"] = 1;
    browser->call("Input.dispatchDragEvent", drag);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(base / "share/in/拖放 文件.txt"); }, 30s));
  EXPECT_EQ(read_file(base / "share/in/拖放 文件.txt"), "dropped\n");
}

TEST_F(UploadBrowserTest, NoButtonWhenUploadsAreOff) {
  start({});
  browser->open_page();
  browser->navigate("http://127.0.0.1:" + port + "/in/");
  // Waits until the page's own script has run; before that a missing button would prove nothing.
  ASSERT_TRUE(eventually([&] {
    return evaluates_true("document.readyState === 'complete' && !!window.fendrel");
  }, 30s));
  // The OPTIONS answer (405) has had time to come back.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(evaluates_true("!document.getElementById('fx-upload')"));
}

} // namespace
