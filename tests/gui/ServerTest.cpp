// Start and stop of the web file server from the main window, answered to a
// real HTTP client on loopback.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "gui/FileServerThread.h"
#include "gui/LocalAddress.h"
#include "gui/MyServer.h"
#include "gui/ServerStatusEvent.h"

#include <gtest/gtest.h>

#include <json/json.h>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>

#include <fstream>

namespace {

// Presses start and stop in a real main window and checks three sides of the outcome: the controls
// and status line, the stored settings, and the answers a loopback client gets from the port. Each
// fixture test has its own window and port, while settings go through Store() and have to be set
// before the click that should use them. Reports from the server reach the window as events, so
// the tests pump the loop before reading labels or recorded dialogs. The address choice behind the
// browser link is also tested alone, with made-up interfaces.
const bool installed = (guitest::Install(false), true);

// Tests change single settings here between two clicks in the same window; the next start uses
// them, as the listening address and thread count cases rely on.
JsonConfig* Store() {
  return JsonConfig::GetInstance(http::server2::g_program_name, guitest::DataFolder().c_str());
}

using guitest::FreePort;

class GuiServer : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = boost::filesystem::path(guitest::DataFolder()) / "共享";
    boost::filesystem::create_directories(m_folder);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any server can read it.
    std::ofstream((m_folder / "hello.txt").string()) << "Fendrel 你好";
    guitest::WriteSettings(R"({"address":"127.0.0.1"})");
    guitest::TakeDialogs();
    m_port = FreePort();
    m_dialog = OpenSharingDialog(m_folder.string(), m_port);
  }

  void TearDown() override {
    // The window is deleted only when the event loop runs again, hence the pump that follows.
    m_dialog->Destroy();
    guitest::Pump();
  }

  ::testing::AssertionResult StatusIs(const wxString& text) {
    // The label changes only while events are processed, so it is polled inside the pump.
    // Returning an AssertionResult lets the caller choose between EXPECT and ASSERT and adds the
    // label actually shown to the failure.
    if (guitest::PumpUntil([&] { return m_dialog->m_statusText->GetLabel() == text; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the status line shows " << m_dialog->m_statusText->GetLabel().utf8_string();
  }

  // Stop is enabled exactly while the service runs; start and the controls that set up a share are
  // enabled exactly while it doesn't.
  void ExpectRunningState(bool running) {
    EXPECT_EQ(m_dialog->IsServerRunning(), running);
    EXPECT_EQ(m_dialog->m_stopButton->IsEnabled(), running);
    // The casts give pointers of different control types one common type, without which the braced
    // list could not be looped over.
    for (wxWindow* control :
         {static_cast<wxWindow*>(m_dialog->m_startButton), static_cast<wxWindow*>(m_dialog->m_portText),
          static_cast<wxWindow*>(m_dialog->m_portSetButton), static_cast<wxWindow*>(m_dialog->m_proxyCheck),
          static_cast<wxWindow*>(m_dialog->m_folderPicker),
          static_cast<wxWindow*>(m_dialog->m_accountSettingsButton)})
      EXPECT_EQ(control->IsEnabled(), !running) << control->GetName();
  }

  boost::filesystem::path m_folder;
  unsigned short m_port = 0;
  TestableDialog* m_dialog = nullptr;
};

TEST_F(GuiServer, StartServesTheFolderAndStopEndsIt) {
  Click(m_dialog->m_startButton);
  EXPECT_TRUE(guitest::TakeDialogs().empty());
  ExpectRunningState(true);
  // Zero means that the server did not get to listen within the ten seconds; otherwise the result
  // is the port.
  ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(StatusIs(L"文件服务启动成功!"));
  guitest::SaveScreenshot(m_dialog, "main_window_running");
  EXPECT_EQ(Store()->get_string("root_doc", ""), m_folder.string());
  // The quotes are part of the search: the port is stored as a JSON string, not as a number.
  EXPECT_NE(guitest::ReadSettings().find("\"port\":\"" + std::to_string(m_port) + "\""),
            std::string::npos);
  ASSERT_EQ(m_dialog->m_browsed.size(), 1u);
  EXPECT_TRUE(m_dialog->m_browsed[0].StartsWith("http://"));
  // Only scheme and port are checked here, because the host depends on the machine's network;
  // BrowserIsSentToAnAddressOfTheNetwork looks at that part.
  EXPECT_TRUE(m_dialog->m_browsed[0].EndsWith(":" + std::to_string(m_port)));

  const std::string answer = guitest::HttpGet(m_port, "/hello.txt");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // The blank line that ends the headers is part of the search, so the text must stand at the very
  // start of the body.
  EXPECT_NE(answer.find("\r\n\r\nFendrel 你好"), std::string::npos) << answer;

  Click(m_dialog->m_stopButton);
  ExpectRunningState(false);
  EXPECT_TRUE(StatusIs(L"文件服务已经停止!"));
  EXPECT_EQ(guitest::HttpGet(m_port, "/hello.txt"), "") << "nothing listens after stop";

  // And again: a stopped service starts anew.
  Click(m_dialog->m_startButton);
  ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)), 0);
  EXPECT_NE(guitest::HttpGet(m_port, "/hello.txt").find("Fendrel 你好"), std::string::npos);
}

TEST_F(GuiServer, ForcedUpdateNoticeStopsTheRunningService) {
  // The answer built below carries no address, so the one in the notice can come only from this
  // setting, which must be there before the callback runs.
  Store()->set_json("updateUrl", Json::Value("http://tunvio.test/get"));
  Click(m_dialog->m_startButton);
  ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)), 0);
  // Borrowed from the thread object, and not used again once the notice has stopped the service.
  auto* server = m_dialog->m_fileServerThread->m_server.get();

  Json::Value answer;
  answer["needUpdate"] = true;
  answer["forcedUpdate"] = true;
  server->check_update_callback(answer);
  guitest::Pump();
  ExpectRunningState(false);
  const auto dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, L"软件版本过低,需要更新才能使用!\n更新地址:http://tunvio.test/get");
  EXPECT_EQ(guitest::HttpGet(m_port, "/hello.txt"), "");
}

TEST_F(GuiServer, UpdateAnswersBecomeNoticesOnlyWhenAnUpdateIsNeeded) {
  Click(m_dialog->m_startButton);
  auto* server = m_dialog->m_fileServerThread->m_server.get();
  // Waits for the start to settle, so that its own events don't mix with those of the first case.
  guitest::PumpUntil([&] { return m_dialog->m_statusText->GetLabel() == L"文件服务启动成功!"; });
  const struct {
    const char* json;
    // Expected number of message boxes. Values that are no object must be taken without a notice,
    // "forcedUpdate" counts for nothing while "needUpdate" is false, and the string "yes" does not
    // pass for true.
    int notices;
  } cases[] = {
      {"null", 0},
      {"[1,2]", 0},
      {R"("needUpdate")", 0},
      {R"({"needUpdate":false,"forcedUpdate":true})", 0},
      {R"({"needUpdate":"yes"})", 0},
      {R"({"needUpdate":true})", 1},
      {R"({"needUpdate":true,"forcedUpdate":false})", 1},
  };
  for (const auto& c : cases) {
    Json::Value answer;
    // By default the reader accepts any JSON value as the root, so the bare null, array and string
    // reach the callback as such.
    Json::Reader().parse(c.json, answer);
    server->check_update_callback(answer);
    guitest::Pump();
    const auto dialogs = guitest::TakeDialogs();
    // Fatal, because dialogs[0] is read next.
    ASSERT_EQ(static_cast<int>(dialogs.size()), c.notices) << c.json;
    if (c.notices) {
      EXPECT_EQ(dialogs[0].caption, wxString(L"信息")) << c.json;
    }
  }
  // A notice that is not forced leaves the service running, even after two of them.
  ExpectRunningState(true);
}

TEST_F(GuiServer, ConnectedTunnelIsStoredAndShown) {
  Click(m_dialog->m_startButton);
  ASSERT_TRUE(StatusIs(L"文件服务启动成功!"));
  // The three arguments end up in "www", "userRegType" and "level". The host has a Chinese
  // character, which must come through unchanged in both the label and the settings.
  m_dialog->m_fileServerThread->m_server->report_connected("http://外.tunvio.test/", "1", "2");
  EXPECT_TRUE(StatusIs(L"外网共享成功,地址:http://外.tunvio.test/"));
  EXPECT_EQ(Store()->get_string("www", ""), "http://外.tunvio.test/");
  EXPECT_EQ(Store()->get_string("userRegType", ""), "1");
  EXPECT_EQ(Store()->get_string("level", ""), "2");
  EXPECT_TRUE(m_dialog->m_externalUrlLink->IsShown());

  // Code 60 replaces the success line with a fixed message; the plugin's own text is not what the
  // user sees.
  m_dialog->m_fileServerThread->m_server->proxy_client_status(
      http::server2::server::proxy_client_run, 60, "plugin text");
  EXPECT_TRUE(StatusIs(L"外网共享失败:插件不兼容,请重启重试。"));
}

// The port belongs to another program (or the address to no interface): the
// window says so in Chinese with the port, goes back to stopped, and sends no
// browser to a port that is not ours.
TEST_F(GuiServer, ListeningFailureNamesThePortAndLeavesTheWindowStopped) {
  namespace asio = boost::asio;
  asio::io_context io;
  // This constructor opens, binds and listens at once, so the port is taken from here until
  // close(), without the io_context ever being run.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), m_port});
  const struct {
    const char* name;
    const char* address;
  } cases[] = {
      {"port taken", "127.0.0.1"},
      {"address of no interface", "192.0.2.77"},
  };
  for (const auto& c : cases) {
    Store()->set_json("address", Json::Value(c.address));
    Click(m_dialog->m_startButton);
    const wxString expected = wxString::Format(L"无法在端口%d上启动服务,端口可能已被其他程序占用。", m_port);
    EXPECT_TRUE(StatusIs(expected)) << c.name;
    ExpectRunningState(false);
    EXPECT_TRUE(m_dialog->m_browsed.empty()) << c.name;
    EXPECT_TRUE(guitest::TakeDialogs().empty()) << c.name;
    // Later messages (the stop's) do not replace it.
    guitest::PumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(m_dialog->m_statusText->GetLabel(), expected) << c.name;
    // Comparing the pointers is enough, since c refers to an element of cases: only the first
    // round matches.
    if (c.address == cases[0].address)
      guitest::SaveScreenshot(m_dialog, "main_window_listen_failure");
  }
  // Takes the picture saved in the first round, so the port and the word for it have to be legible
  // on screen and not just present in the label.
  const std::string seen = guitest::ReadText("main_window_listen_failure");
  EXPECT_NE(seen.find(std::to_string(m_port)), std::string::npos) << seen;
  EXPECT_NE(seen.find("端口"), std::string::npos) << seen;

  // The port free again: the next start serves.
  taken.close();
  // The loop left the address that no interface has in the settings.
  Store()->set_json("address", Json::Value("127.0.0.1"));
  Click(m_dialog->m_startButton);
  ExpectRunningState(true);
  EXPECT_NE(guitest::HttpGet(m_port, "/hello.txt").find("Fendrel 你好"), std::string::npos);
  // Counted over the whole test: the two failed starts opened nothing and this one opened a single
  // page.
  EXPECT_EQ(m_dialog->m_browsed.size(), 1u);
}

// Typed into the picker's text field: something that is no folder is refused
// before anything is stored or started.
TEST_F(GuiServer, FolderThatIsNotThereIsRefusedAndNothingSaved) {
  const std::string file = (m_folder / "hello.txt").string();
  const std::string missing = (m_folder / "没有这个目录").string();
  // One path that doesn't exist, one that is a regular file and an empty entry.
  for (const std::string& typed : {missing, file, std::string()}) {
    // Writes out whatever is still only in memory, so a difference in the file afterwards can come
    // only from the refused start.
    Store()->save();
    const std::string before = guitest::ReadSettings();
    const std::string storedFolder = Store()->get_string("root_doc", "unset");
    // SetValue sends a text event as typing does; ChangeValue, used for the port, doesn't.
    m_dialog->m_folderPicker->GetTextCtrl()->SetValue(wxString::FromUTF8(typed));
    // A new port each round: had the start stored it before checking the folder, the settings file
    // would differ from the copy taken above.
    m_dialog->m_portText->ChangeValue(std::to_string(FreePort()));
    guitest::Pump();
    Click(m_dialog->m_startButton);
    const auto dialogs = guitest::TakeDialogs();
    ASSERT_EQ(dialogs.size(), 1u) << typed;
    EXPECT_EQ(dialogs[0].caption, L"错误");
    EXPECT_TRUE(dialogs[0].style & wxICON_ERROR);
    EXPECT_TRUE(dialogs[0].message.StartsWith(L"共享目录不存在或不是文件夹")) << typed;
    EXPECT_TRUE(dialogs[0].message.EndsWith(wxString::FromUTF8(typed))) << typed;
    ExpectRunningState(false);
    EXPECT_TRUE(m_dialog->m_browsed.empty());
    EXPECT_EQ(guitest::ReadSettings(), before) << typed;
    EXPECT_EQ(Store()->get_string("root_doc", "unset"), storedFolder) << typed;
  }
}

// External sharing that cannot start (no plugin, and the service cannot be
// reached): its message stays in the status line after the local start's.
TEST_F(GuiServer, TunnelFailureIsNotHiddenByTheStartMessage) {
  // Setting the check box from code sends no event, so the setting that a user's click would
  // change is written by hand.
  Store()->set_json("start_proxy", Json::Value("true"));
  m_dialog->m_proxyCheck->SetValue(true);
  Click(m_dialog->m_startButton);
  const auto dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, L"不能连接互联网,外网共享失败！");
  ExpectRunningState(true);
  // The condition is never true, so the loop runs for the full second and a late start message has
  // time to arrive and overwrite the line.
  guitest::PumpUntil([] { return false; }, 1);
  EXPECT_EQ(m_dialog->m_statusText->GetLabel(), L"不能连接互联网,外网共享失败！");
  EXPECT_NE(guitest::HttpGet(m_port, "/hello.txt").find("Fendrel 你好"), std::string::npos);
}

// Debian resolves the host name to 127.0.1.1: the address handed to the
// browser (and read out to phones) is one another machine can reach.
TEST_F(GuiServer, BrowserIsSentToAnAddressOfTheNetwork) {
  Click(m_dialog->m_startButton);
  ASSERT_EQ(m_dialog->m_browsed.size(), 1u);
  bool networked = false;
  for (const auto& a : fendrel::interface_addresses())
    networked = networked || (a.up && !a.loopback);
  const wxString host = m_dialog->m_browsed[0].AfterFirst('/').AfterFirst('/').BeforeLast(':');
  if (networked)
    EXPECT_FALSE(host.StartsWith("127.")) << host;
  else
    EXPECT_EQ(host, wxS("127.0.0.1"));
}

TEST(ShareAddress, LoopbackAnswersGiveWayToAnInterfaceThatIsUp) {
  using fendrel::InterfaceAddress;
  // The flags are up and loopback, in that order.
  const std::vector<InterfaceAddress> interfaces = {
      {"127.0.0.1", true, true},
      {"10.1.2.3", false, false},     // down
      {"192.168.1.20", true, false},  // the first that is up
      {"172.16.0.5", true, false},
  };
  const struct {
    std::string resolved;
    std::vector<InterfaceAddress> interfaces;
    std::string expected;
  } cases[] = {
      {"192.168.1.99", interfaces, "192.168.1.99"},
      {"127.0.1.1", interfaces, "192.168.1.20"},
      {"127.0.0.1", interfaces, "192.168.1.20"},
      {"127.0.1.1", {{"127.0.0.1", true, true}, {"10.1.2.3", false, false}}, "127.0.0.1"},
      {"127.0.1.1", {}, "127.0.0.1"},
      {"", interfaces, "127.0.0.1"},
      {"255.255.255.255", interfaces, "127.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fendrel::choose_share_address(c.resolved, c.interfaces), c.expected) << c.resolved;
}

TEST_F(GuiServer, UnusableThreadCountRefusesTheStart) {
  // The whole text has to be a number in range: the trailing space in "4 " is enough for a
  // refusal, and 99999999999 doesn't fit in 32 bits.
  for (const char* threads : {"", "four", "4 ", "99999999999"}) {
    Store()->set_json("thread_num", Json::Value(threads));
    Click(m_dialog->m_startButton);
    const auto dialogs = guitest::TakeDialogs();
    ASSERT_EQ(dialogs.size(), 1u) << threads;
    EXPECT_EQ(dialogs[0].message, L"启动服务器失败！");
    EXPECT_EQ(dialogs[0].caption, wxString(L"提示"));
    EXPECT_FALSE(m_dialog->IsServerRunning());
    // The next round presses start in this same window, so a refused start followed by a stop must
    // leave it usable.
    Click(m_dialog->m_stopButton);
  }
}

} // namespace
