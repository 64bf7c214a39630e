// Uploaded pages in headless Chromium against fendrel-serve: an HTML page and an SVG picture
// whose scripts try to read a shared file and store a new one are shown, but read and
// write nothing; the listing page's own script still runs.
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

namespace {

// Each reads the shared secret and stores it under a new name, then marks the page.
const char kPage[] =
    "<!DOCTYPE html><html><head><title>page</title></head><body><p id=\"shown\">shown</p>"
    "<script>fetch('/secret.txt').then(function (r) { return r.text(); }).then(function (t) {"
    " return fetch('/stolen-page.txt', {method: 'PUT', body: t}); });"
    " document.title = 'ran';</script></body></html>";
const char kPicture[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\">"
    "<title>picture</title><rect width=\"120\" height=\"120\" fill=\"#c33\"/>"
    "<script>fetch('/secret.txt').then(function (r) { return r.text(); }).then(function (t) {"
    " return fetch('/stolen-picture.txt', {method: 'PUT', body: t}); });"
    " document.title = 'ran';</script></svg>";

class UntrustedFilesBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    base = fs::temp_directory_path() / fs::unique_path("fendrel-untrusted-%%%%-%%%%");
    fs::create_directories(base / "share");
    std::ofstream((base / "share/secret.txt").string(), std::ios::binary) << "the secret";
    serve = std::make_unique<fendrel_test::serve_process>(std::vector<std::string>{
        "--address", "127.0.0.1", "--port", "0", "--threads", "2", "--upload",
        (base / "share").string()});
    const auto match = serve->wait_for(kListening);
    ASSERT_FALSE(match.empty());
    port = static_cast<unsigned short>(std::stoi(match[2].str()));
  }
  void TearDown() override {
    browser.reset();
    serve.reset();
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  // Stored the way a visitor stores it.
  void upload(const std::string& name, const std::string& body) {
    const auto answer = fendrel_test::send_request(
        port, "PUT /" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(answer.head.compare(0, 12, "HTTP/1.1 201"), 0) << answer.head;
  }

  std::string title() {
    for (const auto& target : browser->call("Target.getTargets", Json::objectValue, false)["targetInfos"]) {
      if (target["type"].asString() == "page" && target["url"].asString().find("127.0.0.1") != std::string::npos)
        return target["title"].asString();
    }
    return "(no page)";
  }

  fs::path base;
  unsigned short port = 0;
  std::unique_ptr<fendrel_test::serve_process> serve;
  std::unique_ptr<fendrel_test::devtools_browser> browser;
};

TEST_F(UntrustedFilesBrowserTest, UploadedPagesAreShownButTheirScriptsReachNothing) {
  upload("page.html", kPage);
  upload("picture.svg", kPicture);
  browser = std::make_unique<fendrel_test::devtools_browser>("/usr/bin/chromium",
                                                             (base / "profile").string());
  browser->open_page();
  for (const char* name : {"page.html", "picture.svg"}) {
    browser->navigate("http://127.0.0.1:" + std::to_string(port) + "/" + name);
    // Time for the script's two requests, had it run.
    std::this_thread::sleep_for(2s);
    EXPECT_NE(title(), "ran") << name;
    // The document is there: it was rendered, not refused.
    const int document = browser->call("DOM.getDocument")["root"]["nodeId"].asInt();
    Json::Value outer;
    outer["nodeId"] = document;
    const std::string markup = browser->call("DOM.getOuterHTML", outer)["outerHTML"].asString();
    EXPECT_NE(markup.find(std::string(name) == "page.html" ? "shown" : "<rect"), std::string::npos)
        << name;
  }
  for (const auto& event : browser->take_events()) {
    if (event["method"].asString() != "Network.requestWillBeSent")
      continue;
    const std::string url = event["params"]["request"]["url"].asString();
    EXPECT_EQ(url.find("secret.txt"), std::string::npos) << "the page asked for " << url;
    EXPECT_EQ(url.find("stolen"), std::string::npos) << "the page asked for " << url;
  }
  EXPECT_FALSE(fs::exists(base / "share/stolen-page.txt"));
  EXPECT_FALSE(fs::exists(base / "share/stolen-picture.txt"));

  // The listing page is not held back: its own script runs.
  browser->navigate("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(eventually([&] {
    try {
      const Json::Value ready = browser->evaluate("!!window.fendrel");
      return ready.isBool() && ready.asBool();
    } catch (const std::exception&) {
      return false;
    }
  }, 30s));
}

// What the browser was told, head by head: shared files get the policy,
// listing pages only the type rule, the fixed answers stay as they were.
TEST_F(UntrustedFilesBrowserTest, HeadsCarryThePolicyWhereItBelongs) {
  upload("page.html", kPage);
  const std::string policy = "\r\nContent-Security-Policy: sandbox";
  const std::string nosniff = "\r\nX-Content-Type-Options: nosniff";
  struct {
    const char* name;
    std::string request;
    bool sandboxed;
    bool typed;
  } cases[] = {
      {"file", "GET /page.html HTTP/1.1\r\n\r\n", true, true},
      {"file, head only", "HEAD /secret.txt HTTP/1.1\r\n\r\n", true, true},
      {"part of a file", "GET /secret.txt HTTP/1.1\r\nRange: bytes=1-3\r\n\r\n", true, true},
      {"listing page", "GET / HTTP/1.1\r\n\r\n", false, true},
      {"not found", "GET /missing.html HTTP/1.1\r\n\r\n", false, false},
      {"other method", "DELETE /page.html HTTP/1.1\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    const auto answer = fendrel_test::send_request(port, c.request);
    EXPECT_EQ(answer.head.find(policy) != std::string::npos, c.sandboxed) << c.name << "\n" << answer.head;
    EXPECT_EQ(answer.head.find(nosniff) != std::string::npos, c.typed) << c.name << "\n" << answer.head;
  }
}

} // namespace
