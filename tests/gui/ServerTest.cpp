// Start and stop of the web file server from the main window, answered to a
// real HTTP client on loopback.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "gui/FileServerThread.h"
#include "gui/MyServer.h"
#include "gui/ServerStatusEvent.h"

#include <gtest/gtest.h>

#include <json/json.h>
#include <boost/filesystem.hpp>

#include <fstream>

namespace {

const bool installed = (guitest::Install(false), true);

JsonConfig* Store() {
  return JsonConfig::GetInstance(http::server2::g_program_name, guitest::DataFolder().c_str());
}

using guitest::FreePort;

class GuiServer : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = boost::filesystem::path(guitest::DataFolder()) / "共享";
    boost::filesystem::create_directories(m_folder);
    std::ofstream((m_folder / "hello.txt").string()) << "Fendrel 你好";
    guitest::WriteSettings(R"({"address":"127.0.0.1"})");
    guitest::TakeDialogs();
    m_port = FreePort();
    m_dialog = new TestableDialog;
    m_dialog->Show();
    m_dialog->m_folderPicker->SetPath(wxString::FromUTF8(m_folder.string()));
    m_dialog->m_portText->ChangeValue(std::to_string(m_port));
  }

  void TearDown() override {
    m_dialog->Destroy();
    guitest::Pump();
  }

  ::testing::AssertionResult StatusIs(const wxString& text) {
    if (guitest::PumpUntil([&] { return m_dialog->m_statusText->GetLabel() == text; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the status line shows " << m_dialog->m_statusText->GetLabel().utf8_string();
  }

  void ExpectRunningState(bool running) {
    EXPECT_EQ(m_dialog->IsServerRunning(), running);
    EXPECT_EQ(m_dialog->m_stopButton->IsEnabled(), running);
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
  ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(StatusIs(L"文件服务启动成功!"));
  EXPECT_EQ(Store()->get_string("root_doc", ""), m_folder.string());
  EXPECT_NE(guitest::ReadSettings().find("\"port\":\"" + std::to_string(m_port) + "\""),
            std::string::npos);
  ASSERT_EQ(m_dialog->m_browsed.size(), 1u);
  EXPECT_TRUE(m_dialog->m_browsed[0].StartsWith("http://"));
  EXPECT_TRUE(m_dialog->m_browsed[0].EndsWith(":" + std::to_string(m_port)));

  const std::string answer = guitest::HttpGet(m_port, "/hello.txt");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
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
  Store()->set_json("updateUrl", Json::Value("http://tunvio.test/get"));
  Click(m_dialog->m_startButton);
  ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)), 0);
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
  guitest::PumpUntil([&] { return m_dialog->m_statusText->GetLabel() == L"文件服务启动成功!"; });
  const struct {
    const char* json;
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
    Json::Reader().parse(c.json, answer);
    server->check_update_callback(answer);
    guitest::Pump();
    const auto dialogs = guitest::TakeDialogs();
    ASSERT_EQ(static_cast<int>(dialogs.size()), c.notices) << c.json;
    if (c.notices) {
      EXPECT_EQ(dialogs[0].caption, wxS("Info")) << c.json;
    }
  }
  ExpectRunningState(true);
}

TEST_F(GuiServer, ConnectedTunnelIsStoredAndShown) {
  Click(m_dialog->m_startButton);
  ASSERT_TRUE(StatusIs(L"文件服务启动成功!"));
  m_dialog->m_fileServerThread->m_server->report_connected("http://外.tunvio.test/", "1", "2");
  EXPECT_TRUE(StatusIs(L"外网共享成功,地址:http://外.tunvio.test/"));
  EXPECT_EQ(Store()->get_string("www", ""), "http://外.tunvio.test/");
  EXPECT_EQ(Store()->get_string("userRegType", ""), "1");
  EXPECT_EQ(Store()->get_string("level", ""), "2");
  EXPECT_TRUE(m_dialog->m_externalUrlLink->IsShown());

  m_dialog->m_fileServerThread->m_server->proxy_client_status(
      http::server2::server::proxy_client_run, 60, "plugin text");
  EXPECT_TRUE(StatusIs(L"外网共享失败:插件不兼容,请重启重试。"));
}

TEST_F(GuiServer, ListeningFailureIsShownAndStopResets) {
  // An address of no interface of this machine.
  Store()->set_json("address", Json::Value("192.0.2.1"));
  Click(m_dialog->m_startButton);
  EXPECT_TRUE(StatusIs(wxS("Error listening on provided port.")));
  ExpectRunningState(true);
  Click(m_dialog->m_stopButton);
  ExpectRunningState(false);
}

TEST_F(GuiServer, UnusableThreadCountRefusesTheStart) {
  for (const char* threads : {"", "four", "4 ", "99999999999"}) {
    Store()->set_json("thread_num", Json::Value(threads));
    Click(m_dialog->m_startButton);
    const auto dialogs = guitest::TakeDialogs();
    ASSERT_EQ(dialogs.size(), 1u) << threads;
    EXPECT_EQ(dialogs[0].message, L"启动服务器失败！");
    EXPECT_EQ(dialogs[0].caption, wxS("Message"));
    EXPECT_FALSE(m_dialog->IsServerRunning());
    Click(m_dialog->m_stopButton);
  }
}

} // namespace
