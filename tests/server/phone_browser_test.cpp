// The listing page in headless Chromium driven over the DevTools protocol:
// on phone screens it fits and reads (page script), on a wide screen it looks
// as without scripts, and a second folder loads no embedded resource again.
#include "devtools_pipe.h"
#include "live_server.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = boost::filesystem;

const char kLongLatin[] =
    "a_very_long_file_name_without_any_blank_that_goes_on_and_on_and_on_for_ever_1234567890.tar.gz";
const char kLongChinese[] = "度假照片_海边_二〇二六年夏天_全家福_高清原图_未压缩版本_第一卷_最终版.jpg";

// Per entry row (not the header, not the parent link): the name link, date
// and size cells as the browser lays them out.
const char kMeasure[] = R"JS((function () {
  function box(element) {
    var r = element.getBoundingClientRect();
    var style = getComputedStyle(element);
    return {left: r.left, right: r.right, top: r.top, height: r.height, width: r.width,
            font: parseFloat(style.fontSize), line: parseFloat(style.lineHeight),
            shown: style.display !== 'none' && style.visibility !== 'hidden' && r.width > 0,
            text: element.textContent};
  }
  var rows = [];
  var links = [];
  document.querySelectorAll('table.file-content tr').forEach(function (tr) {
    var a = tr.cells[0] && tr.cells[0].querySelector('a');
    if (a)
      links.push(box(a));
    if (tr.className === 'header' || tr.cells.length !== 4)
      return;
    rows.push({link: box(a), date: box(tr.cells[1]), size: box(tr.cells[3])});
  });
  var banner = document.querySelector('img[src$="corvane.jpg"]').getBoundingClientRect();
  var bottom = document.querySelector('iframe').getBoundingClientRect();
  return {width: window.innerWidth, scrollWidth: document.documentElement.scrollWidth,
          bodyScrollWidth: document.body.scrollWidth,
          viewport: !!document.querySelector('meta[name="viewport"]'),
          banner: {left: banner.left, right: banner.right, height: banner.height},
          bottom: {left: bottom.left, right: bottom.right, height: bottom.height},
          toolbar: !!document.getElementById('fx-toolbar'), rows: rows, links: links};
})())JS";

class PhoneBrowserTest : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    chromium_ = fendrel_test::find_program({"chromium", "chromium-browser"});
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed";
    write_file("a.txt", "a");
    write_file("季度报告 R&D.doc", std::string(5000, 'd'));
    write_file(kLongLatin, std::string(123456, 'z'));
    write_file(kLongChinese, std::string(3000, 'j'));
    write_file("readme", "r");
    // The folders below hold no type of file the first page lacks: their
    // pages need no icon it did not load.
    write_file("歌.mp3", std::string(4096, 's'));
    for (const char* folder : {"照片", "docs", "music"}) {
      write_file(std::string(folder) + "/one.txt", "1");
      write_file(std::string(folder) + "/二.mp3", std::string(2048, 'm'));
    }
    start_server(2, 0, std::chrono::seconds(30));
    artifacts_ = fs::path(FENDREL_BINARY_DIR) / "artifacts";
    fs::create_directories(artifacts_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  fendrel_test::devtools_browser* browser() {
    if (!browser_) {
      browser_ = std::make_unique<fendrel_test::devtools_browser>(
          chromium_, (base / ("profile" + std::to_string(profiles_++))).string());
      browser_->open_page();
    }
    return browser_.get();
  }

  void keep(const std::string& name, const std::string& png) {
    std::ofstream((artifacts_ / name).string(), std::ios::binary) << png;
  }

  void TearDown() override {
    browser_.reset();
    LiveServerTest::TearDown();
  }

  std::string chromium_;
  fs::path artifacts_;
  std::unique_ptr<fendrel_test::devtools_browser> browser_;
  int profiles_ = 0;
};

TEST_F(PhoneBrowserTest, PhoneScreensShowEveryEntryReadableWithoutSidewaysScrolling) {
  for (const auto& screen : {std::make_pair(360, 740), std::make_pair(412, 915)}) {
    const int width = screen.first;
    SCOPED_TRACE("width " + std::to_string(width));
    browser()->emulate(width, screen.second, true);
    browser()->navigate(url("/"));
    const Json::Value page = browser()->evaluate(kMeasure);
    keep("phone_listing_" + std::to_string(width) + ".png", browser()->screenshot());

    EXPECT_TRUE(page["viewport"].asBool());
    EXPECT_EQ(width, page["width"].asInt()) << "the viewport tag is not in effect";
    EXPECT_LE(page["scrollWidth"].asInt(), width);
    EXPECT_LE(page["bodyScrollWidth"].asInt(), width);
    // Both banners take the width and keep their shape (800x150, 800x100).
    for (const char* banner : {"banner", "bottom"}) {
      EXPECT_GE(page[banner]["left"].asDouble(), 0) << banner;
      EXPECT_LE(page[banner]["right"].asDouble(), width) << banner;
      EXPECT_GT(page[banner]["right"].asDouble() - page[banner]["left"].asDouble(), width * 0.9) << banner;
    }
    EXPECT_NEAR(page["banner"]["height"].asDouble(), width * 150.0 / 800, 2);
    EXPECT_NEAR(page["bottom"]["height"].asDouble(), width * 100.0 / 800, 2);

    // Every link, the parent one too, is a tap target.
    ASSERT_EQ(10u, page["links"].size());
    for (const auto& link : page["links"])
      EXPECT_GE(link["height"].asDouble(), 40) << link["text"].asString();

    const Json::Value& rows = page["rows"];
    ASSERT_EQ(9u, rows.size());
    std::set<std::string> wrapped;
    for (const auto& row : rows) {
      const std::string name = row["link"]["text"].asString();
      for (const char* part : {"link", "date", "size"}) {
        const Json::Value& box = row[part];
        EXPECT_TRUE(box["shown"].asBool()) << name << ": " << part;
        EXPECT_GE(box["left"].asDouble(), 0) << name << ": " << part;
        EXPECT_LE(box["right"].asDouble(), width) << name << ": " << part;
        EXPECT_GE(box["font"].asDouble(), 14) << name << ": " << part;
      }
      if (row["link"]["height"].asDouble() >= 2 * row["link"]["line"].asDouble())
        wrapped.insert(name);
    }
    // The two long names wrap onto further lines; the short ones do not.
    EXPECT_EQ(2u, wrapped.size());
    for (const auto& name : wrapped)
      EXPECT_TRUE(name.find(kLongLatin) != std::string::npos || name.find(kLongChinese) != std::string::npos)
          << name;
  }
}

TEST_F(PhoneBrowserTest, WideScreenLooksTheSameWithAndWithoutScripts) {
  browser()->emulate(1280, 800, false);
  browser()->set_scripts(false);
  browser()->navigate(url("/"));
  ASSERT_EQ("undefined", browser()->evaluate("typeof window.fendrel").asString());
  const std::string plain = browser()->screenshot();

  browser()->set_scripts(true);
  browser()->navigate(url("/"));
  // The script ran (and made its toolbar) and left the page as it was.
  ASSERT_EQ("object", browser()->evaluate("typeof window.fendrel").asString());
  EXPECT_FALSE(browser()->evaluate("!!document.querySelector('meta[name=\"viewport\"]')").asBool());
  EXPECT_TRUE(browser()->evaluate("!!document.getElementById('fx-toolbar')").asBool());
  // The page's own controls (the zip link) are the one thing added; without
  // their toolbar the page is pixel for pixel what it was.
  browser()->evaluate("document.getElementById('fx-toolbar').style.display = 'none'");
  const std::string scripted = browser()->screenshot();
  if (plain != scripted) {
    keep("wide_without_scripts.png", plain);
    keep("wide_with_scripts.png", scripted);
  }
  EXPECT_TRUE(plain == scripted) << "see wide_without_scripts.png and wide_with_scripts.png";
}

TEST_F(PhoneBrowserTest, FurtherFoldersLoadNoEmbeddedResourceFromTheNetwork) {
  browser()->emulate(412, 915, true);
  browser()->navigate(url("/"));
  // Only what the first page fetched from the server.
  std::set<std::string> first_fetched;
  for (const auto& event : browser()->take_events()) {
    if (event["method"].asString() == "Network.responseReceived")
      first_fetched.insert(event["params"]["response"]["url"].asString());
  }
  EXPECT_EQ(1u, first_fetched.count(url("/_internal_/scripts/jquery-1.11.1.min.js")));
  EXPECT_EQ(1u, first_fetched.count(url("/_internal_/images/corvane.jpg")));

  // The page icon of a page is asked for after its load event, so it may
  // show up among the next page's requests: those of earlier pages are left out.
  std::set<std::string> earlier = {url("/")};
  for (const char* folder : {"/%E7%85%A7%E7%89%87/", "/docs/", "/music/"}) {
    SCOPED_TRACE(folder);
    browser()->navigate(url(folder));
    browser()->evaluate("1"); // events up to here
    std::set<std::string> of_earlier_pages; // and other than GET
    std::set<std::string> from_cache;
    std::map<std::string, int> network_status; // URL -> status of what the network answered
    for (const auto& event : browser()->take_events()) {
      const std::string method = event["method"].asString();
      const Json::Value& params = event["params"];
      const std::string id = params["requestId"].asString();
      // The upload control's OPTIONS probe of the folder is not a page load.
      if (method == "Network.requestWillBeSent" && (earlier.count(params["documentURL"].asString()) ||
                                                    params["request"]["method"].asString() != "GET"))
        of_earlier_pages.insert(id);
      else if (method == "Network.requestServedFromCache")
        from_cache.insert(id);
      else if (method == "Network.responseReceived" && !params["response"]["fromDiskCache"].asBool() &&
               !from_cache.count(id) && !of_earlier_pages.count(id))
        network_status[params["response"]["url"].asString()] = params["response"]["status"].asInt();
    }
    earlier.insert(url(folder));
    EXPECT_EQ(200, network_status[url(folder)]);
    for (const auto& answer : network_status)
      EXPECT_EQ(std::string::npos, answer.first.find("/_internal_/")) << answer.first << " fetched again";
    // The page script is asked for every time and answered without its bytes.
    EXPECT_EQ(304, network_status[url("/_external_/scripts/customer.js")]);
  }
}

} // namespace
