// The listing page in the visitor's language, in headless Chromium against
// fendrel-serve: the page script shows its own texts and the listing's fixed
// texts in English to a browser that prefers English, in Chinese to one that
// prefers Chinese, and says which in <html lang>; the server's bytes stay.
#include "devtools_pipe.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using fendrel_test::eventually;
using fendrel_test::kListening;

namespace {

// Runs one scenario in browsers of three languages, each described by a PageCase with the texts
// expected on the page. SetUp creates a small share, starts the server on it and launches Chromium
// in the case's language. The test compares the fixed texts, then uploads the same file twice, the
// second time after deleting the target folder, to see both a success and a refusal. text() turns
// a failed script into an empty string, so polling can go on while an element is still missing.
struct PageCase {
  const char* lang;  // the browser's --lang and --accept-lang
  const char* tag;   // <html lang>
  const char* header;
  const char* up;
  const char* links;
  const char* upload;
  const char* zip;
  const char* uploaded;
  const char* missingFolder;  // the refusal of an upload into a removed folder
};

// Each case gets its own share, server and browser profile, so the deleted folder and stored
// settings do not reach the next case.
class LanguageBrowserTest : public ::testing::TestWithParam<PageCase> {
protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed";
    // Each % becomes a random hex digit, which keeps runs at the same time apart.
    base = fs::temp_directory_path() / fs::unique_path("fendrel-language-page-%%%%-%%%%");
    fs::create_directories(base / "share" / "in" / "sub");
    std::ofstream((base / "share" / "in" / "a.txt").string()) << "a\n";
    // Lies outside the share, so it is still there for the second upload after the folder has been
    // deleted.
    std::ofstream((base / "upload.txt").string()) << "up\n";
    // Port 0 lets the system pick a free one; the real number is read from the server's output
    // below.
    serve = std::make_unique<fendrel_test::serve_process>(std::vector<std::string>{
        "--address", "127.0.0.1", "--port", "0", "--threads", "2", "--upload",
        (base / "share").string()});
    // Also makes sure that the server is listening before the browser asks for a page. The second
    // group of the match is the port.
    const auto match = serve->wait_for(kListening);
    ASSERT_FALSE(match.empty());
    port = match[2].str();
    const std::string lang = GetParam().lang;
    // These come after the defaults of headless_chromium(), so this --accept-lang replaces its
    // zh-CN.
    browser = std::make_unique<fendrel_test::devtools_browser>(
        "/usr/bin/chromium", (base / "profile").string(),
        std::vector<std::string>{"--lang=" + lang, "--accept-lang=" + lang});
  }
  // Browser and server stop before their files are removed. The overload with an error code does
  // not throw if something cannot be deleted.
  void TearDown() override {
    browser.reset();
    serve.reset();
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  // A value that is not a string also gives an empty string, so an expression has to return text
  // to be told apart from a failure.
  std::string text(const std::string& expression) {
    try {
      const Json::Value value = browser->evaluate(expression);
      return value.isString() ? value.asString() : std::string();
    } catch (const std::exception&) {
      return std::string();
    }
  }

  // Picks `file` in the page's file input.
  void pick(const fs::path& file) {
    // A page script may not put a local path into a file input, so this goes through the DOM
    // commands, which need the node id of the document and then of the input.
    const int document = browser->call("DOM.getDocument")["root"]["nodeId"].asInt();
    Json::Value query;
    query["nodeId"] = document;
    query["selector"] = "#fx-upload-input";
    Json::Value input;
    input["nodeId"] = browser->call("DOM.querySelector", query)["nodeId"].asInt();
    // append() turns the missing member into an array, the form the command takes for its files.
    input["files"].append(file.string());
    browser->call("DOM.setFileInputFiles", input);
  }

  fs::path base;
  std::string port;
  std::unique_ptr<fendrel_test::serve_process> serve;
  std::unique_ptr<fendrel_test::devtools_browser> browser;
};

TEST_P(LanguageBrowserTest, PageTextsToolbarAndUploadStatesInTheBrowsersLanguage) {
  const PageCase& c = GetParam();
  browser->open_page();
  browser->emulate(1000, 700, false);
  browser->navigate("http://127.0.0.1:" + port + "/in/");
  // Polls because the upload button is not there until the page's script has built it.
  ASSERT_TRUE(eventually([&] { return !text("document.getElementById('fx-upload') ? 'y' : ''").empty(); }, 30s));

  EXPECT_EQ(text("document.documentElement.lang"), c.tag);
  EXPECT_EQ(text("Array.prototype.map.call(document.querySelectorAll('tr.header td'),"
                 " function (td) { return td.textContent.trim(); }).join('|')"),
            c.header);
  EXPECT_EQ(text("document.querySelector('a[title=Up]').textContent"), c.up);
  // Climbs from the link to its cell and row and reads the third cell. "Folder" is expected in all
  // three languages, unlike the texts around it.
  EXPECT_EQ(text("document.querySelector('a[href=\"/in/sub\"]').parentNode.parentNode"
                 ".children[2].textContent"),
            "Folder");
  EXPECT_EQ(text("Array.prototype.map.call(document.querySelectorAll('body > center > div >"
                 " div:last-child a'), function (a) { return a.textContent; }).join('|')"),
            c.links);
  EXPECT_EQ(text("document.getElementById('fx-upload').textContent"), c.upload);
  EXPECT_EQ(text("document.getElementById('fx-zip').textContent"), c.zip);

  // The language is part of the file name, for instance page_language_en-US.png, so the cases do
  // not overwrite each other's screenshots.
  const fs::path artifacts = fs::path(FENDREL_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  std::ofstream((artifacts / ("page_language_" + std::string(c.lang) + ".png")).string(),
                std::ios::binary)
      << browser->screenshot();

  // The rows keep their result until the test is done with them.
  browser->evaluate("fendrel.reloadAfterSuccess = fendrel.reloadAfterFailure = 600000");
  // Reads the newest result, or an empty string before the first one. The last row counts, since
  // the first upload's row is still there during the second.
  const std::string lastResult =
      "(function () { var r = document.querySelectorAll('.fx-upload-result');"
      " return r.length ? r[r.length - 1].textContent : ''; })()";
  pick(base / "upload.txt");
  EXPECT_TRUE(eventually([&] { return text(lastResult) == c.uploaded; }, 30s)) << text(lastResult);
  // Deleted while the page stays open, so the next upload goes to a folder that no longer exists.
  fs::remove_all(base / "share" / "in");
  pick(base / "upload.txt");
  EXPECT_TRUE(eventually([&] { return text(lastResult) == c.missingFolder; }, 30s))
      << text(lastResult);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageBrowserTest,
    ::testing::Values(
        PageCase{"en-US", "en", "Name|Modified|Type|Size", ".. Up one level",
                 "Feedback|Tunnel plugin provider", "Upload files",
                 "Download as zip", "Uploaded", "The folder does not exist"},
        PageCase{"zh-CN", "zh-CN", "文件名称|修改时间|文件类型|文件大小", "..返回上级",
                 "意见建议|外网共享插件提供商", "上传文件",
                 "打包下载", "上传完成", "目录不存在"},
        // A language without a table of its own reads English.
        PageCase{"de-DE", "en", "Name|Modified|Type|Size", ".. Up one level",
                 "Feedback|Tunnel plugin provider", "Upload files",
                 "Download as zip", "Uploaded", "The folder does not exist"}),
    [](const ::testing::TestParamInfo<PageCase>& info) {
      // Test names may not contain a hyphen, so "zh-CN" becomes "zh". The first two letters have
      // to differ between cases, as en, zh and de do.
      return std::string(info.param.lang).substr(0, 2);
    });

} // namespace
