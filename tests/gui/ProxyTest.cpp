// External sharing from the main window under Xvfb: the plugin downloaded
// from a loopback double of the tunnel service with a progress dialog,
// checked, started and shown; cancel, refused plugins, code 60, forced
// updates and the page script.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "gui/FileServerThread.h"
#include "gui/MyServer.h"
#include "tests/proxy/tunnel_double.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <wx/progdlg.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

const bool installed = (guitest::Install(false), true);

namespace fs = boost::filesystem;
using tunneltest::behaviour;

const char kPluginPath[] = "/dl/plugins/linux";
const char kTunnelUrl[] = "http://tunnel.test/share/";
const char kScript[] = "/* tunnel service page script */ window.fendrelTest = 1;\n";
const wchar_t kIncompatible[] = L"外网共享失败:插件不兼容,请重启重试。";

JsonConfig* Store() {
  return JsonConfig::GetInstance(http::server2::g_program_name, guitest::DataFolder().c_str());
}

// One double per process: the service's address is read once per process.
tunneltest::tunnel_double& Service() {
  static tunneltest::tunnel_double service;
  return service;
}

const tunneltest::key_pair& Key() {
  static const tunneltest::key_pair key = tunneltest::make_key_pair();
  return key;
}

const std::string& PluginBytes() {
  static const std::string bytes = tunneltest::read_file(FENDREL_TEST_PLUGIN);
  return bytes;
}

using guitest::FreePort;

// The body of one GET, or "" when nothing answers 200.
std::string GetBody(unsigned short port, const std::string& target) {
  const std::string answer = guitest::HttpGet(port, target);
  const auto body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
    return "";
  return answer.substr(body + 4);
}

// Names in the data folder that belong to the plugin or its downloads.
std::set<std::string> PluginFiles() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(guitest::DataFolder())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("proxy", 0) == 0)
      names.insert(name);
  }
  return names;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += name + " ";
  return text;
}

// Runs `act` on the progress dialog at every timer tick that finds it on
// screen; the ticks come while the window's download loop lets events run.
class ProgressWatcher {
public:
  explicit ProgressWatcher(std::function<void(wxGenericProgressDialog&)> act)
      : m_act(std::move(act)) {
    m_handler.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
    m_timer.SetOwner(&m_handler);
    m_timer.Start(50);
  }
  ~ProgressWatcher() { m_timer.Stop(); }

  // Titles and messages seen, in order, without repeats.
  std::vector<wxString> m_seen;

private:
  void Tick() {
    if (m_busy)
      return;
    m_busy = true;
    std::vector<wxGenericProgressDialog*> shown;
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxGenericProgressDialog*>(window);
      if (dialog && dialog->IsShown())
        shown.push_back(dialog);
    }
    for (wxGenericProgressDialog* dialog : shown) {
      for (const wxString& text : {dialog->GetTitle(), dialog->GetMessage()}) {
        if (std::find(m_seen.begin(), m_seen.end(), text) == m_seen.end())
          m_seen.push_back(text);
      }
      m_act(*dialog);
    }
    m_busy = false;
  }

  std::function<void(wxGenericProgressDialog&)> m_act;
  bool m_busy = false;
  wxEvtHandler m_handler;
  wxTimer m_timer;
};

class GuiProxy : public ::testing::Test {
protected:
  void SetUp() override {
    // Written before the first window: the service's address is read once.
    guitest::WriteSettings(R"({"address":"127.0.0.1","tunvio_url":")" + Service().base_url() +
                           R"("})");
    tunneltest::write_file(guitest::DataFolder() + "/plugin-key.pub", Key().public_hex() + "\n");
    for (const std::string& name : PluginFiles())
      fs::remove(fs::path(guitest::DataFolder()) / name);
    m_control = guitest::DataFolder() + "/test-plugin.control";
    m_pluginLog = guitest::DataFolder() + "/test-plugin.log";
    fs::remove(m_pluginLog);
    setenv("FENDREL_TEST_PLUGIN_CONTROL", m_control.c_str(), 1);
    Control("connect=success\nurl=" + std::string(kTunnelUrl) + "\n");

    Service().publish_plugin(PluginBytes(), Key());
    Service().publish_script(kScript, Key());
    Service().answer_update("{}");

    m_folder = fs::path(guitest::DataFolder()) / "share";
    fs::create_directories(m_folder);
    guitest::TakeDialogs();
    m_port = FreePort();
    m_dialog = OpenSharingDialog(m_folder.string(), m_port);
  }

  void TearDown() override {
    m_dialog->Destroy();
    guitest::Pump();
  }

  void Control(const std::string& text) {
    tunneltest::write_file(m_control, text + "log=" + m_pluginLog + "\n");
  }

  // Ticks external sharing and presses start, as the user does; the
  // download, its dialog and the tunnel start all happen inside the click.
  void StartWithExternalSharing() {
    if (!m_dialog->m_proxyCheck->GetValue())
      Toggle(m_dialog->m_proxyCheck);
    Click(m_dialog->m_startButton);
  }

  void Restart() {
    Click(m_dialog->m_stopButton);
    StartWithExternalSharing();
  }

  ::testing::AssertionResult StatusIs(const wxString& text, double seconds = 15) {
    if (guitest::PumpUntil([&] { return m_dialog->m_statusText->GetLabel() == text; }, seconds))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the status line shows " << m_dialog->m_statusText->GetLabel().utf8_string();
  }

  // The switch is off, in the window and in the settings, and nothing of
  // the plugin was left behind.
  void ExpectRefused(const std::string& why) {
    EXPECT_FALSE(m_dialog->m_proxyCheck->GetValue()) << why;
    EXPECT_EQ(Store()->get_string("start_proxy", ""), "false") << why;
    EXPECT_TRUE(PluginFiles().empty()) << why << ": " << Joined(PluginFiles());
    EXPECT_FALSE(m_dialog->m_fileServerThread->m_server->proxy_running()) << why;
  }

  std::string m_control;
  std::string m_pluginLog;
  fs::path m_folder;
  unsigned short m_port = 0;
  TestableDialog* m_dialog = nullptr;
};

TEST_F(GuiProxy, DownloadsChecksAndStartsTheTunnelThenShowsItsAddress) {
  const std::string compressed = tunneltest::bzip2(PluginBytes());
  const wxString fraction = wxString::Format(wxS("/%ld 字节"), static_cast<long>(compressed.size()));
  const struct {
    const char* name;
    behaviour how;
  } cases[] = {
      {"with a length", behaviour::slow},
      {"without a length", behaviour::slow_no_content_length},
  };
  bool first = true;
  for (const auto& c : cases) {
    Service().serve(kPluginPath, compressed, c.how);
    for (const std::string& name : PluginFiles())
      fs::remove(fs::path(guitest::DataFolder()) / name);
    bool shot = false;
    ProgressWatcher watcher([&](wxGenericProgressDialog& dialog) {
      // A third of the way: the dialog has been on screen and painted for a while.
      if (!shot && dialog.GetValue() > dialog.GetRange() / 3) {
        guitest::SaveScreenshot(&dialog, "proxy-progress");
        shot = true;
      }
    });
    const int before = Service().hits(kPluginPath);
    if (first)
      StartWithExternalSharing();
    else
      Restart();

    EXPECT_EQ(Service().hits(kPluginPath), before + 1) << c.name;
    ASSERT_TRUE(StatusIs(wxString(L"外网共享成功,地址:") + kTunnelUrl)) << c.name;
    EXPECT_EQ(PluginFiles(), std::set<std::string>{"proxy_client_online.api"}) << c.name;
    EXPECT_EQ(tunneltest::read_file(guitest::DataFolder() + "/proxy_client_online.api"),
              PluginBytes())
        << c.name;
    EXPECT_TRUE(m_dialog->m_proxyCheck->GetValue()) << c.name;
    EXPECT_TRUE(m_dialog->m_externalUrlLink->IsShown()) << c.name;
    EXPECT_EQ(m_dialog->m_externalUrlLink->GetLabel(), kTunnelUrl) << c.name;
    EXPECT_EQ(m_dialog->m_externalUrlLink->GetURL(), kTunnelUrl) << c.name;
    EXPECT_EQ(Store()->get_string("www", ""), kTunnelUrl) << c.name;

    if (c.how == behaviour::slow) {
      // The download takes seconds: the dialog was seen counting bytes.
      ASSERT_GE(watcher.m_seen.size(), 3u) << c.name;
      EXPECT_EQ(watcher.m_seen[0], L"下载...");
      bool counted = false;
      for (const wxString& text : watcher.m_seen)
        counted = counted || (text.StartsWith(L"已下载 ") && text.EndsWith(fraction));
      EXPECT_TRUE(counted) << "no \"已下载 n/" << compressed.size() << " 字节\"";
      EXPECT_TRUE(shot);

      // Three seconds after the connection the browser opens the address.
      ASSERT_TRUE(guitest::PumpUntil([&] { return m_dialog->m_browsed.size() == 2; }, 10));
      EXPECT_EQ(m_dialog->m_browsed[1], kTunnelUrl);
      guitest::SaveScreenshot(m_dialog, "proxy-connected");
    } else {
      // No length to take a fraction of: the dialog counts bytes alone.
      bool pulsed = false;
      for (const wxString& text : watcher.m_seen)
        pulsed = pulsed || (text.StartsWith(L"已下载 ") && text.EndsWith(L"字节") &&
                            !text.Contains(wxS("/")));
      EXPECT_TRUE(pulsed) << "no \"已下载 n字节\"";
    }
    first = false;
  }
}

TEST_F(GuiProxy, CancelStopsTheDownloadAndLeavesNothingBehind) {
  // The body never comes: only Cancel can end this download.
  Service().serve(kPluginPath, tunneltest::bzip2(PluginBytes()), behaviour::stall);
  bool pressed = false;
  ProgressWatcher watcher([&](wxGenericProgressDialog& dialog) {
    if (pressed)
      return;
    pressed = true;
    Click(dialog.FindWindow(wxID_CANCEL));
  });
  const auto started = std::chrono::steady_clock::now();
  StartWithExternalSharing();
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_TRUE(pressed) << "no progress dialog";
  EXPECT_LT(took, std::chrono::seconds(30)) << "the cancelled download was waited for";
  EXPECT_TRUE(StatusIs(L"下载已取消!"));
  ExpectRefused("cancelled");
  EXPECT_TRUE(m_dialog->IsServerRunning()) << "the local share keeps running";

  // The next attempt is not disturbed by the first.
  Service().publish_plugin(PluginBytes(), Key());
  Restart();
  EXPECT_TRUE(StatusIs(wxString(L"外网共享成功,地址:") + kTunnelUrl));
}

TEST_F(GuiProxy, PluginThatFailsTheCheckIsNeverPutInPlace) {
  const std::string compressed = tunneltest::bzip2(PluginBytes());
  const tunneltest::key_pair stranger = tunneltest::make_key_pair();
  const struct {
    const char* name;
    std::string body;
    std::string signature;
    behaviour signatureHow;
  } cases[] = {
      {"signed by another key", compressed, tunneltest::sign(PluginBytes(), stranger),
       behaviour::normal},
      {"signature missing", compressed, "", behaviour::not_found},
      {"signature of other bytes", compressed, tunneltest::sign("other bytes", Key()),
       behaviour::normal},
      {"not bzip2", "plain bytes, no bzip2 stream",
       tunneltest::sign_download("plain bytes, no bzip2 stream", "plugin", Key()),
       behaviour::normal},
  };
  bool first = true;
  for (const auto& c : cases) {
    Service().serve(kPluginPath, c.body);
    Service().serve(std::string(kPluginPath) + ".sig", c.signature, c.signatureHow);
    if (first)
      StartWithExternalSharing();
    else
      Restart();
    first = false;
    EXPECT_TRUE(StatusIs(L"解压缩失败")) << c.name;
    ExpectRefused(c.name);
    EXPECT_TRUE(tunneltest::read_file(m_pluginLog).empty()) << c.name << ": the plugin was loaded";
  }
}

TEST_F(GuiProxy, PluginThatEndsWithCode60IsReportedIncompatible) {
  // A plugin already in place: started without any download.
  tunneltest::write_file(guitest::DataFolder() + "/proxy_client_online.api", PluginBytes());
  Control("exits=60\nblock=0\nmsg=plugin says 60\n");
  bool dialogShown = false;
  ProgressWatcher watcher([&](wxGenericProgressDialog&) { dialogShown = true; });
  const int downloads = Service().hits(kPluginPath);
  StartWithExternalSharing();

  EXPECT_TRUE(StatusIs(kIncompatible));
  EXPECT_FALSE(dialogShown);
  EXPECT_EQ(Service().hits(kPluginPath), downloads);
  EXPECT_NE(tunneltest::read_file(m_pluginLog).find("run 1"), std::string::npos);
  EXPECT_EQ(Store()->get_int("proxy_need_update", 0), 1);
}

TEST_F(GuiProxy, ForcedUpdateAnswerStopsServiceAndTunnel) {
  tunneltest::write_file(guitest::DataFolder() + "/proxy_client_online.api", PluginBytes());
  Service().answer_update(
      R"({"needUpdate":true,"forcedUpdate":true,"currentVersion":10004,"updateUrl":"http://tunvio.test/new"})");
  StartWithExternalSharing();

  ASSERT_TRUE(guitest::PumpUntil([&] { return m_dialog->m_startButton->IsEnabled(); }, 15))
      << "the service kept running";
  EXPECT_FALSE(m_dialog->IsServerRunning());
  EXPECT_FALSE(m_dialog->m_stopButton->IsEnabled());
  const auto dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, L"软件版本过低,需要更新才能使用!\n更新地址:http://tunvio.test/new");
  EXPECT_EQ(dialogs[0].caption, wxString(L"错误"));
  EXPECT_TRUE(dialogs[0].style & wxICON_ERROR);
  EXPECT_EQ(GetBody(m_port, "/"), "") << "the local share still answers";
  // A tunnel that had started was stopped and freed with the service (on a
  // slow machine the forced update may come before it starts).
  const std::string log = tunneltest::read_file(m_pluginLog);
  if (log.find("run 1") != std::string::npos) {
    EXPECT_NE(log.find("stop"), std::string::npos) << log;
    EXPECT_NE(log.find("free"), std::string::npos) << log;
  }
}

TEST_F(GuiProxy, ListingPageLoadsThePublishedScript) {
  const int signatures = Service().hits("/dl/rc/fendrelJs.sig");
  Click(m_dialog->m_startButton);
  ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)),
            0);
  EXPECT_NE(GetBody(m_port, "/").find("\"/_external_/scripts/customer.js\""), std::string::npos);
  // Fetched, checked and registered on the download thread.
  EXPECT_TRUE(guitest::PumpUntil(
      [&] { return GetBody(m_port, "/_external_/scripts/customer.js") == kScript; }, 15))
      << GetBody(m_port, "/_external_/scripts/customer.js");
  EXPECT_EQ(Service().hits("/dl/rc/fendrelJs.sig"), signatures + 1);
}

} // namespace
