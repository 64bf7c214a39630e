// The "允许上传" box of the main window: stored, taken at the next start, marked while on,
// and refused for external sharing without a share password.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "gui/FileServerThread.h"
#include "gui/MyServer.h"
#include "gui/MyTaskBarIcon.h"
#include "gui/QrWindow.h"
#include "tests/server/test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace {

// The comma expression drops whatever Install returns and yields true, so initialising this
// constant runs the call during static initialisation, before the tests start.
const bool installed = (guitest::Install(true), true);

class GuiUpload : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = boost::filesystem::path(guitest::DataFolder()) / "上传";
    boost::filesystem::remove_all(m_folder);
    boost::filesystem::create_directories(m_folder);
    // Settings must be written before the window is built for it to start from them. TakeDialogs
    // then empties the record, so a test counts only its own message boxes.
    guitest::WriteSettings(R"({"address":"127.0.0.1"})");
    guitest::TakeDialogs();
    m_port = guitest::FreePort();
    m_dialog = OpenSharingDialog(m_folder.string(), m_port);
  }

  void TearDown() override {
    m_dialog->Destroy();
    // Destroy on a top-level wxWidgets window defers the deletion, and pumping events lets it
    // happen before the next test builds its window.
    guitest::Pump();
  }

  // Content-Length matches the two bytes of "hi". Only the response head is returned, so callers
  // compare a prefix: 12 characters cover "HTTP/1.1 405", 20 cover "HTTP/1.1 201 Created".
  std::string Put(const std::string& target) {
    return fendrel_test::send_request(m_port, "PUT " + target +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi")
        .head;
  }

  void Start() {
    Click(m_dialog->m_startButton);
    ASSERT_TRUE(m_dialog->IsServerRunning());
    // A running server may not be listening yet; without this wait a Put right after Start could
    // find the port closed.
    ASSERT_NE(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)), 0);
  }

  boost::filesystem::path m_folder;
  unsigned short m_port = 0;
  TestableDialog* m_dialog = nullptr;
};

TEST_F(GuiUpload, BoxIsStoredTakenAtTheNextStartAndMarked) {
  EXPECT_FALSE(m_dialog->m_uploadCheck->GetValue());
  Start();
  EXPECT_EQ(Put("/off.txt").substr(0, 12), "HTTP/1.1 405");
  EXPECT_FALSE(m_dialog->m_uploadCheck->IsEnabled());
  EXPECT_EQ(m_dialog->m_uploadCheck->GetLabel(), L"允许上传");
  EXPECT_EQ(m_dialog->m_taskBarIcon->ToolTip().Find(L"允许上传"), wxNOT_FOUND);
  Click(m_dialog->m_stopButton);

  Toggle(m_dialog->m_uploadCheck);
  // Nothing here saves the settings explicitly, so the toggle itself has to write them to the
  // file.
  EXPECT_NE(guitest::ReadSettings().find("\"allow_upload\":true"), std::string::npos)
      << guitest::ReadSettings();
  Start();
  EXPECT_EQ(Put("/on.txt").substr(0, 20), "HTTP/1.1 201 Created");
  EXPECT_TRUE(boost::filesystem::exists(m_folder / "on.txt"));
  EXPECT_EQ(m_dialog->m_uploadCheck->GetLabel(), L"允许上传(已开启)");
  EXPECT_NE(m_dialog->m_taskBarIcon->ToolTip().Find(L"(允许上传)"), wxNOT_FOUND)
      << m_dialog->m_taskBarIcon->ToolTip().utf8_string();
  // The same window is read again after stop, so it has to outlive the server and refresh its
  // text.
  QrWindow* qr = m_dialog->ShowQrWindow();
  EXPECT_TRUE(qr->m_statusText->GetLabel().Contains(L"已允许上传"))
      << qr->m_statusText->GetLabel().utf8_string();
  guitest::SaveScreenshot(m_dialog, "main_window_uploads_on");
  guitest::SaveScreenshot(qr, "qr_window_uploads_on");

  Click(m_dialog->m_stopButton);
  EXPECT_EQ(m_dialog->m_uploadCheck->GetLabel(), L"允许上传");
  EXPECT_EQ(m_dialog->m_taskBarIcon->ToolTip().Find(L"允许上传"), wxNOT_FOUND);
  EXPECT_FALSE(qr->m_statusText->GetLabel().Contains(L"上传"));
}

TEST_F(GuiUpload, ExternalSharingWithUploadsNeedsASharePassword) {
  guitest::WriteSettings(R"({"address":"127.0.0.1","start_proxy":"true","allow_upload":true})");
  // SetUp's window was built from the earlier settings, so a new one replaces it; TearDown then
  // destroys the replacement.
  m_dialog->Destroy();
  m_dialog = OpenSharingDialog(m_folder.string(), m_port);
  EXPECT_TRUE(m_dialog->m_uploadCheck->GetValue());

  // Start() would fail here because it asserts a running server, and this click must be refused.
  Click(m_dialog->m_startButton);
  const auto dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].caption, L"错误");
  EXPECT_TRUE(dialogs[0].style & wxICON_ERROR);
  EXPECT_TRUE(dialogs[0].message.StartsWith(L"外网共享时允许上传需要先设置访问密码"))
      << dialogs[0].message.utf8_string();
  EXPECT_FALSE(m_dialog->IsServerRunning());
  EXPECT_EQ(guitest::HttpGet(m_port, "/"), "");
}

} // namespace
