// The picture view of a listing page in headless Chromium: a grid of lazily loaded tiles, the
// full-screen viewer with the previews, swipes and keys between pictures, back and Esc to close.
#include "devtools_pipe.h"
#include "live_server.h"
#include "picture_fixtures.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = boost::filesystem;
using fendrel_test::eventually;

// Serves a folder of generated pictures and one video, opens it in a real browser and reads the
// outcome back through scripts run in the page. A test calls start(), sets the screen with
// emulate() and then navigates; browser() launches Chromium on its first use. Tiles, slides and
// player appear some time after the action that causes them, so the tests poll with
// eventually_true(), often on kViewer, a script expression that reports the viewer's state as an
// object. Screenshots of the main states go to the artifacts folder.
constexpr int kPictures = 90;

// Builds the folder anew for each test and owns the browser. The switch thumbnails_ has to be set
// before start(), as the last test does.
class GalleryBrowserTest : public fendrel_test::LiveServerTest {
protected:
  // The inherited SetUp runs first, because the folders below are placed under its `base` and
  // `root`.
  void SetUp() override {
    LiveServerTest::SetUp();
    // The program goes by either name, depending on the system. Without it the test is skipped
    // here, before the slow picture conversions.
    chromium_ = fendrel_test::find_program({"chromium", "chromium-browser"});
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed";
    settings_.limits.program = FENDREL_BINARY_DIR "/lib/fendrel/fendrel-thumbnailer";
    settings_.cache_folder = (base / "cache").string();
    // Landscape and portrait pictures, so a wrong size would show.
    const std::string folder = root + "/照片";
    // Creates the listed folder along with its subfolder, which later has to show up as a row and
    // not as a tile.
    fs::create_directories(folder + "/旧的");
    // The sizes 1200x800 and 600x900 come back in the first test as the natural sizes of the
    // previews.
    ASSERT_EQ(fendrel_test::run_program({"convert", "-size", "1200x800", "gradient:orange-purple",
                                         folder + "/wide.jpg"})
                  .status,
              0);
    ASSERT_EQ(fendrel_test::run_program({"convert", "-size", "600x900", "gradient:teal-yellow",
                                         folder + "/tall.png"})
                  .status,
              0);
    // Two seconds at ten frames each make a clip of 20 frames; yuv420p is the pixel format
    // browsers commonly play.
    ASSERT_EQ(fendrel_test::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=320x240:rate=10", "-t", "2", "-pix_fmt",
                                         "yuv420p", folder + "/clip.mp4"})
                  .status,
              0);
    // Even numbers copy the wide JPEG, odd ones the tall PNG: IMG_0000.jpg is followed by
    // IMG_0001.png. A step to the neighbour thus changes name, type and shape at once, and copying
    // spares 90 conversions.
    for (int i = 0; i < kPictures; ++i) {
      char name[32];
      // Padding with zeros makes the order by name the order by number.
      std::snprintf(name, sizeof name, "/IMG_%04d.%s", i, i % 2 ? "png" : "jpg");
      fs::copy_file(folder + (i % 2 ? "/tall.png" : "/wide.jpg"), folder + name);
    }
    write_file("照片/说明.txt", "notes");
    artifacts_ = fs::path(FENDREL_BINARY_DIR) / "artifacts";
    fs::create_directories(artifacts_);
  }

  // Leaves the handler without thumbnails when a test has cleared thumbnails_.
  void configure_handler(http::server2::file_server& h) override {
    if (thumbnails_)
      h.enable_thumbnails(settings_);
  }

  void start() { start_server(4, 0, std::chrono::seconds(30)); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // The profile lies under the test's own `base`, so what a page stores lasts across navigations
  // within one test but does not reach the next.
  fendrel_test::devtools_browser* browser() {
    if (!browser_) {
      browser_ = std::make_unique<fendrel_test::devtools_browser>(chromium_, (base / "profile").string());
      browser_->open_page();
    }
    return browser_.get();
  }

  // Thumbnails of a first screen on a busy machine take a while.
  bool eventually_true(const std::string& expression) {
    return eventually([&] { return browser()->evaluate(expression).asBool(); },
                      std::chrono::seconds(90));
  }

  // The thumbnail requests the page has made so far.
  std::set<std::string> thumb_requests() {
    // Events are read while a command waits for its answer.
    browser()->evaluate("0");
    // take_events() empties the queue, so each request is seen once; thumbs_ keeps the addresses
    // from earlier calls and counts a repeated one once.
    for (const auto& event : browser()->take_events()) {
      if (event["method"].asString() != "Network.requestWillBeSent")
        continue;
      const std::string requested = event["params"]["request"]["url"].asString();
      // Matches "?thumb" (six characters) at the very end of the address, which leaves out
      // "?preview" and the pictures themselves.
      if (requested.size() > 6 && requested.compare(requested.size() - 6, 6, "?thumb") == 0)
        thumbs_.insert(requested);
    }
    return thumbs_;
  }

  // Presses and releases one key. The name serves both as key and as code, which fits keys such as
  // ArrowRight and Escape but not letters, where the two differ.
  void key(const std::string& name, int code) {
    for (const char* type : {"keyDown", "keyUp"}) {
      Json::Value params;
      params["type"] = type;
      params["key"] = name;
      params["code"] = name;
      params["windowsVirtualKeyCode"] = code;
      browser()->call("Input.dispatchKeyEvent", params);
    }
  }

  // What a tap on the tile of `name` does: its click.
  void tap(const std::string& name) {
    // Compares the end of the link, so the folder part of the address does not matter. With no
    // such tile the script throws, and evaluate() with it.
    browser()->evaluate("document.querySelector('#fx-grid a[href$=\"" + name + "\"]').click()");
  }

  // A finger moving from right to left across the middle of the screen.
  void swipe_left(int width, int height) {
    // A negative x sends an empty list of points, the form the protocol expects for touchEnd, when
    // no finger is left on the screen.
    auto touch = [&](const char* type, int x) {
      Json::Value params;
      params["type"] = type;
      params["touchPoints"] = Json::arrayValue;
      if (x >= 0) {
        Json::Value point;
        point["x"] = x;
        point["y"] = height / 2;
        params["touchPoints"].append(point);
      }
      browser()->call("Input.dispatchTouchEvent", params);
    };
    // At a width of 390 the finger lands at 350 and moves through 330, 300 and so on down to 60:
    // ten moves over 290 pixels.
    touch("touchStart", width - 40);
    for (int x = width - 60; x > 40; x -= 30)
      touch("touchMove", x);
    touch("touchEnd", -1);
  }

  // Binary mode keeps the PNG bytes as they are. The tests do not read the picture back.
  void keep(const std::string& name) {
    std::ofstream((artifacts_ / name).string(), std::ios::binary) << browser()->screenshot();
  }

  // The browser goes first: until it has quit it uses the profile under `base` and may still have
  // requests open to the server. After a skipped SetUp there is no browser, and reset() does
  // nothing.
  void TearDown() override {
    browser_.reset();
    LiveServerTest::TearDown();
  }

  http::server2::thumbnail_service::settings settings_;
  bool thumbnails_ = true;
  std::string chromium_;
  fs::path artifacts_;
  std::unique_ptr<fendrel_test::devtools_browser> browser_;
  // Distinct thumbnail addresses requested since the test began.
  std::set<std::string> thumbs_;
};

// The slide PhotoSwipe shows now: its index, and its picture once loaded.
const char kViewer[] = R"JS((function () {
  var viewer = window.fendrel.gallery.viewer;
  if (!viewer || !document.querySelector('.pswp'))
    return {open: false};
  var slide = viewer.currSlide;
  var img = slide && slide.content && slide.content.element;
  return {open: true, index: viewer.currIndex,
          src: img ? img.getAttribute('src') : '',
          loaded: !!(img && img.complete && img.naturalWidth > 0),
          natural: img ? img.naturalWidth + 'x' + img.naturalHeight : '',
          download: (document.querySelector('.pswp__button--fx-download') || {}).href || ''};
})())JS";

// Follows a phone visitor through one session: grid, scrolling, viewer, swipe, back. Later steps
// rely on the state the earlier ones leave, such as the open viewer and the history length.
TEST_F(GalleryBrowserTest, PhoneGridLoadsTilesNearTheScreenAndTheViewerSwipesAndClosesOnBack) {
  start();
  // Set before the page loads, so that its first layout already has the phone's width and touch
  // input.
  browser()->emulate(390, 844, true);
  browser()->navigate(url("/照片/"));
  ASSERT_TRUE(eventually_true("!!document.querySelector('#fx-grid img')"));
  // Pictures outnumber the other entries: the grid is the default.
  EXPECT_EQ(browser()->evaluate("document.getElementById('fx-view').textContent").asString(), "列表视图");
  // Gathers all the facts in one script, so they describe the same moment. `sized` counts tiles
  // marked lazy with a fixed 320 by 320; `rows` holds the first cell of each visible four-cell
  // row.
  const Json::Value tiles = browser()->evaluate(R"JS((function () {
    var imgs = document.querySelectorAll('#fx-grid img');
    var sized = 0;
    imgs.forEach(function (img) {
      if (img.getAttribute('loading') === 'lazy' && img.getAttribute('width') === '320' &&
          img.getAttribute('height') === '320')
        ++sized;
    });
    var rows = [];
    document.querySelectorAll('table.file-content tr').forEach(function (tr) {
      if (tr.cells.length === 4 && getComputedStyle(tr).display !== 'none')
        rows.push(tr.cells[0].textContent.trim());
    });
    var first = imgs[0].getBoundingClientRect();
    return {count: imgs.length, sized: sized, rows: rows, width: first.width, height: first.height,
            scrollWidth: document.documentElement.scrollWidth};
  })())JS");
  // The 90 copies plus wide.jpg, tall.png and clip.mp4 make 93 tiles.
  EXPECT_EQ(tiles["count"].asInt(), kPictures + 3);
  EXPECT_EQ(tiles["sized"].asInt(), kPictures + 3);
  // The folder and the text file stay rows; the pictures and the video do not.
  ASSERT_EQ(tiles["rows"].size(), 2u);
  // Tiles are square to within a pixel, and the page is no wider than the screen, so it does not
  // scroll sideways.
  EXPECT_NEAR(tiles["width"].asDouble(), tiles["height"].asDouble(), 1);
  EXPECT_LE(tiles["scrollWidth"].asInt(), 390);

  // Lazy: far below the screen nothing was asked for, until scrolled to.
  ASSERT_TRUE(eventually([&] { return thumb_requests().size() >= 9; }));
  // A snapshot of the count so far; scrolling to the end must raise it.
  const std::size_t first_screen = thumb_requests().size();
  EXPECT_LT(first_screen, static_cast<std::size_t>(kPictures));
  // Each tile either starts below the 844 pixels of the screen or has finished loading, so the
  // screenshot shows no empty ones.
  ASSERT_TRUE(eventually_true("Array.prototype.every.call(document.querySelectorAll('#fx-grid img'), "
                              "function (img) { return img.getBoundingClientRect().top > 844 || "
                              "(img.complete && img.naturalWidth > 0); })"));
  keep("gallery_phone_grid.png");
  browser()->evaluate("window.scrollTo(0, document.body.scrollHeight)");
  ASSERT_TRUE(eventually([&] { return thumb_requests().size() > first_screen; }));

  // Tapping a picture opens its preview full screen.
  browser()->evaluate("window.scrollTo(0, 0)");
  // The history length before the viewer opens, compared again after going back.
  const auto depth = browser()->evaluate("history.length").asInt();
  tap("IMG_0000.jpg");
  // While the viewer is closed the object has no `loaded` member; that arrives as null, reads as
  // false, and the polling goes on.
  ASSERT_TRUE(eventually_true("(" + std::string(kViewer) + ").loaded"));
  Json::Value viewer = browser()->evaluate(kViewer);
  // The index is taken from the viewer and not assumed, since the position of IMG_0000.jpg depends
  // on how the page orders its entries.
  const int opened = viewer["index"].asInt();
  EXPECT_NE(viewer["src"].asString().find("IMG_0000.jpg?preview"), std::string::npos) << viewer["src"];
  // Never enlarged: the preview of a 1200 px picture is 1200 px.
  EXPECT_EQ(viewer["natural"].asString(), "1200x800");
  EXPECT_NE(viewer["download"].asString().find("IMG_0000.jpg"), std::string::npos);
  // An address without a query is the picture itself and not its preview.
  EXPECT_EQ(viewer["download"].asString().find('?'), std::string::npos);
  keep("gallery_phone_viewer.png");

  // A swipe shows the next picture: a portrait one.
  swipe_left(390, 844);
  // Both conditions are needed: the slide before the swipe was loaded too, so `loaded` alone could
  // be true too early.
  ASSERT_TRUE(eventually_true("(function (v) { return v.open && v.index === " + std::to_string(opened + 1) +
                              " && v.loaded; })(" + kViewer + ")"));
  viewer = browser()->evaluate(kViewer);
  EXPECT_NE(viewer["src"].asString().find("IMG_0001.png?preview"), std::string::npos) << viewer["src"];
  EXPECT_EQ(viewer["natural"].asString(), "600x900");
  keep("gallery_phone_viewer_swiped.png");

  // The back button closes the viewer and stays on the folder.
  browser()->evaluate("history.back()");
  ASSERT_TRUE(eventually_true("!(" + std::string(kViewer) + ").open"));
  EXPECT_EQ(browser()->evaluate("decodeURIComponent(location.pathname)").asString(), "/照片/");
  // Going back moves within the history without shortening it, so exactly one entry more than
  // before remains. A viewer that added another for the swipe would give depth + 2.
  EXPECT_EQ(browser()->evaluate("history.length").asInt(), depth + 1);
}

// The same folder on a desktop screen without touch, with keys in place of swipe and back button.
TEST_F(GalleryBrowserTest, WideScreenViewerTakesArrowKeysAndEscWithoutLeavingAHistoryEntry) {
  start();
  browser()->emulate(1280, 800, false);
  browser()->navigate(url("/照片/"));
  ASSERT_TRUE(eventually_true("!!document.querySelector('#fx-grid img')"));
  // Waits for the first tile's picture, so the screenshot is not taken of an empty grid.
  ASSERT_TRUE(eventually_true("document.querySelector('#fx-grid img').naturalWidth > 0"));
  keep("gallery_wide_grid.png");
  browser()->evaluate("document.querySelector('#fx-grid a[href$=\"IMG_0002.jpg\"]').click()");
  ASSERT_TRUE(eventually_true("(" + std::string(kViewer) + ").loaded"));
  const int opened = browser()->evaluate(kViewer)["index"].asInt();
  // 39 and 27 below are the virtual key codes of the right arrow and Escape.
  key("ArrowRight", 39);
  ASSERT_TRUE(eventually_true("(function (v) { return v.index === " + std::to_string(opened + 1) +
                              " && v.loaded; })(" + kViewer + ")"));
  keep("gallery_wide_viewer.png");
  key("Escape", 27);
  ASSERT_TRUE(eventually_true("!(" + std::string(kViewer) + ").open"));
  // Esc took back the entry the viewer added: back now leaves the folder.
  ASSERT_TRUE(eventually_true("!(history.state && history.state.fendrelViewer)"));
}

TEST_F(GalleryBrowserTest, AVideoPlaysInTheBrowsersPlayerWithItsPosterAndBackCloses) {
  start();
  browser()->emulate(390, 844, true);
  browser()->navigate(url("/照片/"));
  // The video has a tile of its own class, so this waits for that one and not just for any
  // picture.
  ASSERT_TRUE(eventually_true("!!document.querySelector('#fx-grid a.fx-video')"));
  tap("clip.mp4");
  ASSERT_TRUE(eventually_true("!!document.querySelector('#fx-player video')"));
  const Json::Value video = browser()->evaluate(
      "(function (v) { return {controls: v.controls, inline: v.hasAttribute('playsinline'), "
      "poster: v.getAttribute('poster'), src: v.getAttribute('src')}; })"
      "(document.querySelector('#fx-player video'))");
  EXPECT_TRUE(video["controls"].asBool());
  EXPECT_TRUE(video["inline"].asBool());
  // The poster is the server's preview picture of the clip, while the source is the clip itself.
  EXPECT_NE(video["poster"].asString().find("clip.mp4?preview"), std::string::npos);
  EXPECT_NE(video["src"].asString().find("clip.mp4"), std::string::npos);
  keep("gallery_phone_video.png");
  browser()->evaluate("history.back()");
  ASSERT_TRUE(eventually_true("!document.querySelector('#fx-player')"));
}

TEST_F(GalleryBrowserTest, TheListChoiceIsRemembered) {
  start();
  browser()->emulate(390, 844, true);
  browser()->navigate(url("/照片/"));
  ASSERT_TRUE(eventually_true("!!document.getElementById('fx-view')"));
  browser()->evaluate("document.getElementById('fx-view').click()");
  // Three signs of the list: the grid is hidden, no row is marked as moved into it, and the button
  // now offers the picture view.
  const char kList[] =
      "document.getElementById('fx-grid').style.display === 'none' && "
      "document.querySelectorAll('tr.fx-in-grid').length === 0 && "
      "document.getElementById('fx-view').textContent === '图片视图'";
  // Read once without polling, so the click has to switch the view before it returns.
  EXPECT_TRUE(browser()->evaluate(kList).asBool());
  browser()->navigate(url("/照片/"));
  ASSERT_TRUE(eventually_true("!!document.getElementById('fx-view')"));
  // After loading again the page may not have built a grid at all, which also counts as a list. No
  // parentheses are needed around kList, because && binds tighter than ||.
  EXPECT_TRUE(browser()->evaluate("!document.getElementById('fx-grid') || " + std::string(kList)).asBool());
}

TEST_F(GalleryBrowserTest, WithThumbnailsOffThePageStaysAList) {
  // Has to come before start(), so that the server runs without thumbnails.
  thumbnails_ = false;
  start();
  browser()->emulate(390, 844, true);
  browser()->navigate(url("/照片/"));
  // The switch comes and goes once the server said 404.
  ASSERT_TRUE(eventually_true("!!window.fendrel.gallery && window.fendrel.gallery.showing === false && "
                              "!document.getElementById('fx-view')"));
  EXPECT_EQ(browser()->evaluate("document.querySelectorAll('tr.fx-in-grid').length").asInt(), 0);
}

} // namespace
