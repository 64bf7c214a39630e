// The page's resumable uploads in headless Chromium on a phone-sized page against fendrel-serve: an upload
// that outlives a killed server, folders picked and dropped with their structure, the new-folder form.
#include "../common/test_support.h"
#include "devtools_pipe.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using fendrel_test::eventually;
using fendrel_test::kListening;
using test_support::read_file;

namespace {

// Drives a real browser against a real server process. The tests call open_phone_page first, act
// on the page through DevTools, then look at the share on disk for the outcome.
class TusBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    base = fs::temp_directory_path() / fs::unique_path("fendrel-tus-page-%%%%-%%%%");
    // The page is opened on this subfolder, so uploads must land below the folder being viewed,
    // not at the root of the share.
    fs::create_directories(base / "share" / "in");
  }
  void TearDown() override {
    // The browser keeps its profile in base and the server writes to the share there, so both must
    // be gone before the folder is removed. Resetting an empty pointer does nothing, which covers
    // tests that stopped early.
    browser.reset();
    serve.reset();
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  // On the port of the last start when there was one, so the page's
  // uploads find the server again.
  void start_server() {
    // The new process starts before the assignment releases the old one. A restart on the same
    // port therefore needs serve.reset() first, or the port would still be taken.
    serve = std::make_unique<fendrel_test::serve_process>(std::vector<std::string>{
        "--address", "127.0.0.1", "--port", port.empty() ? "0" : port, "--threads", "2", "--upload",
        (base / "share").string()});
    const auto match = serve->wait_for(kListening);
    ASSERT_FALSE(match.empty());
    port = match[2].str();
  }

  // The listing of /in/ on a phone's screen, its upload controls shown.
  void open_phone_page() {
    // The server goes first because its port is part of the address opened below.
    start_server();
    browser = std::make_unique<fendrel_test::devtools_browser>("/usr/bin/chromium",
                                                               (base / "profile").string());
    browser->open_page();
    // Set before navigating, so the page is laid out at 390 pixels wide from the beginning.
    browser->emulate(390, 844, true);
    browser->navigate("http://127.0.0.1:" + port + "/in/");
    ASSERT_TRUE(eventually([&] { return evaluates_true("!!document.getElementById('fx-new-folder')"); }, 30s));
  }

  // Made for polling: an exception, such as from a page still loading or an element not there yet,
  // counts as "not yet". Anything but a boolean is false too, hence the !! in the expressions.
  bool evaluates_true(const std::string& expression) {
    try {
      const Json::Value value = browser->evaluate(expression);
      return value.isBool() && value.asBool();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Hands files to an input without the system's file dialog, which DevTools can't operate. The
  // document is fetched anew on each call because node ids don't survive a navigation.
  void pick(const std::string& selector, const std::vector<std::string>& paths) {
    const int document = browser->call("DOM.getDocument")["root"]["nodeId"].asInt();
    Json::Value query;
    query["nodeId"] = document;
    query["selector"] = selector;
    const int input = browser->call("DOM.querySelector", query)["nodeId"].asInt();
    // The protocol answers 0 when nothing matches the selector.
    ASSERT_NE(input, 0) << selector;
    Json::Value files;
    files["nodeId"] = input;
    for (const auto& path : paths)
      files["files"].append(path);
    browser->call("DOM.setFileInputFiles", files);
  }

  // A small tree: 相册/a.txt, 相册/sub/b.bin, 相册/sub/更深/c.txt.
  fs::path make_tree(const std::string& top) {
    // Built outside the share, so a file found under share/in must have come through the browser.
    // top keeps the sources of different tests apart.
    const fs::path folder = base / top / "相册";
    fs::create_directories(folder / "sub" / "更深");
    std::ofstream((folder / "a.txt").string()) << "a\n";
    std::ofstream((folder / "sub" / "b.bin").string()) << std::string(100000, 'b');
    std::ofstream((folder / "sub" / "更深" / "c.txt").string()) << "c\n";
    return folder;
  }

  void expect_tree_landed() {
    const fs::path in = base / "share/in/相册";
    // Waits for all three, as they may finish in any order. The contents are then read once, so a
    // file must be complete when it appears under its final name.
    ASSERT_TRUE(eventually([&] { return fs::exists(in / "sub/更深/c.txt") && fs::exists(in / "a.txt") &&
                                        fs::exists(in / "sub/b.bin"); }, 60s));
    EXPECT_EQ(read_file(in / "a.txt"), "a\n");
    EXPECT_EQ(read_file(in / "sub/b.bin"), std::string(100000, 'b'));
    EXPECT_EQ(read_file(in / "sub/更深/c.txt"), "c\n");
  }

  fs::path base;
  // Empty until the first start, then kept for the rest of the test.
  std::string port;
  std::unique_ptr<fendrel_test::serve_process> serve;
  std::unique_ptr<fendrel_test::devtools_browser> browser;
};

TEST_F(TusBrowserTest, AnUploadGoesOnAfterTheServerIsKilledAndStartedAgain) {
  open_phone_page();
  // Slow enough to stop the server in the middle.
  Json::Value network;
  network["offline"] = false;
  network["latency"] = 0;
  // -1 leaves downloads unthrottled; only the upload is slowed.
  network["downloadThroughput"] = -1;
  // 2 MiB a second, so the 12 MiB below take about six seconds.
  network["uploadThroughput"] = 2 << 20;
  browser->call("Network.emulateNetworkConditions", network);
  const std::string content = fendrel_test::random_bytes(12 << 20, 21);
  const fs::path file = base / "长视频.mp4";
  test_support::write_file(file, content);
  pick("#fx-upload-input", {file.string()});

  ASSERT_TRUE(eventually([&] {
    // Part of the file has been sent but the end is not near, which leaves the server something to
    // resume.
    return evaluates_true("(function () { var bar = document.querySelector('#fx-uploads progress');"
                          " return !!bar && bar.value >= 20 && bar.value < 80; })()");
  }, 60s));
  // Ends the server process while the page stays open with its upload under way.
  serve.reset();
  // The page tells of the cut and tries again meanwhile.
  EXPECT_TRUE(eventually([&] {
    return evaluates_true("document.querySelector('#fx-uploads .fx-upload-result').textContent === '"
                          "连接中断，正在重试…'");
  }, 20s));
  // Kept for a person to look at; nothing compares it.
  std::ofstream(FENDREL_BINARY_DIR "/tests/server/tus_upload_retrying.png", std::ios::binary)
      << browser->screenshot();
  // Takes the same port again, as the page goes on trying the address it was loaded from.
  start_server();
  ASSERT_TRUE(eventually([&] { return fs::exists(base / "share/in/长视频.mp4"); }, 90s));
  // A plain == keeps a mismatch from printing 12 MiB of random bytes.
  EXPECT_TRUE(read_file(base / "share/in/长视频.mp4") == content);
  // Nothing of the upload stays behind.
  for (fs::directory_iterator it(base / "share/in"), end; it != end; ++it)
    EXPECT_EQ(it->path().filename().string().find(".fendrel-upload-"), std::string::npos) << it->path();
}

TEST_F(TusBrowserTest, APickedFolderLandsWithItsStructure) {
  open_phone_page();
  EXPECT_TRUE(evaluates_true("document.getElementById('fx-upload-folder').textContent === '上传文件夹'"));
  const fs::path folder = make_tree("picked");
  pick("#fx-upload-folder-input", {folder.string()});
  // One bar per file and one for all, until the listing comes back.
  EXPECT_TRUE(eventually([&] {
    // Three bars for the three files of make_tree, and the one for the whole apart from them.
    return evaluates_true("document.querySelectorAll('#fx-uploads progress').length === 3 &&"
                          " !!document.querySelector('#fx-upload-all progress')");
  }, 10s));
  expect_tree_landed();
}

TEST_F(TusBrowserTest, ADroppedFolderLandsWithItsStructure) {
  open_phone_page();
  const fs::path folder = make_tree("dropped");
  // A browser accepts a drop only after the drag has entered and moved over the target, so the
  // three events go out in this order at one point, near the middle of the 390 x 844 page.
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    Json::Value drag;
    drag["type"] = type;
    drag["x"] = 200;
    drag["y"] = 400;
    // Set explicitly to an empty array, since an untouched Json::Value would be sent as null or be
    // left out.
    drag["data"]["items"] = Json::Value(Json::arrayValue);
    drag["data"]["files"].append(folder.string());
    drag["data"]["dragOperationsMask"] = 1;
    browser->call("Input.dispatchDragEvent", drag);
  }
  expect_tree_landed();
}

TEST_F(TusBrowserTest, TheNewFolderButtonMakesAFolder) {
  open_phone_page();
  EXPECT_TRUE(evaluates_true("document.getElementById('fx-new-folder').textContent === '新建文件夹'"));
  // The right edge must lie within the 390 pixels of the screen, or the button would need sideways
  // scrolling.
  EXPECT_TRUE(evaluates_true("document.getElementById('fx-new-folder').getBoundingClientRect().right <= 390"));
  browser->evaluate("document.getElementById('fx-new-folder').click()");
  // A hidden element has no height. There is no polling here, so the click itself must open the
  // form.
  ASSERT_TRUE(evaluates_true("document.getElementById('fx-new-folder-form').offsetHeight > 0"));
  // The blank and the Chinese characters make sure the name survives being sent in a request.
  browser->evaluate("document.getElementById('fx-new-folder-name').value = '新 文件夹';"
                    "document.getElementById('fx-new-folder-create').click()");
  ASSERT_TRUE(eventually([&] { return fs::is_directory(base / "share/in/新 文件夹"); }, 30s));
  // The listing comes back with it.
  EXPECT_TRUE(eventually([&] {
    return evaluates_true("!document.getElementById('fx-new-folder-form') ||"
                          " document.getElementById('fx-new-folder-form').offsetHeight === 0 &&"
                          " document.body.textContent.indexOf('新 文件夹') >= 0");
  }, 30s));
  // A taken name is told, not made twice.
  ASSERT_TRUE(eventually([&] { return evaluates_true("!!document.getElementById('fx-new-folder')"); }, 30s));
  // Goes through the same form again with a name that now exists on disk.
  browser->evaluate("document.getElementById('fx-new-folder').click();"
                    "document.getElementById('fx-new-folder-name').value = '新 文件夹';"
                    "document.getElementById('fx-new-folder-create').click()");
  EXPECT_TRUE(eventually([&] {
    return evaluates_true("document.getElementById('fx-new-folder-result').textContent === '已有同名的文件或文件夹'");
  }, 30s));
  std::ofstream(FENDREL_BINARY_DIR "/tests/server/tus_new_folder.png", std::ios::binary) << browser->screenshot();
}

} // namespace
