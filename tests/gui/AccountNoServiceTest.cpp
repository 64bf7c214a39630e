// The window with no tunnel service configured (the default): the account
// page offers none of a service's accounts, and external sharing without an
// installed plugin says so instead of downloading one.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/program.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace {

const bool installed = (guitest::Install(true, true), true);

// The screen rectangle of a shown control.
wxRect ScreenRect(wxWindow* window) {
  return wxRect(window->GetScreenPosition(), window->GetSize());
}

class GuiNoService : public ::testing::Test {
protected:
  void SetUp() override {
    // An empty address is no service; read once per process, so every test here has none.
    guitest::WriteSettings(
        R"({"tunvio_url":"","username":"me@vps.example.net:2222","www":"http://vps.example.net:40123/"})");
    guitest::TakeDialogs();
  }
};

TEST_F(GuiNoService, AccountPageShowsTheSshAccountAndTheAddressOnly) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->Activate(L"外网设置");
  guitest::Pump();
  ASSERT_TRUE(dialog->m_accountPanel->IsShown());

  EXPECT_EQ(dialog->m_userNameValue->GetLabel(), wxS("me@vps.example.net:2222"));
  EXPECT_EQ(dialog->m_domainValue->GetLabel(), wxS("http://vps.example.net:40123/"));
  EXPECT_EQ(dialog->m_domainLabel->GetLabel(), L"外网地址:");
  for (wxWindow* hidden : std::initializer_list<wxWindow*>{
           dialog->m_userTypeLabel, dialog->m_userTypeValue, dialog->m_userTypeLink,
           dialog->m_domainHelpLink})
    EXPECT_FALSE(hidden->IsShown()) << hidden->GetLabel().utf8_string();

  // Tidy: what is shown lies inside the page, in order, without overlaps,
  // and the rows share the page evenly: no hole where the hidden row was.
  const std::vector<wxWindow*> shown = {dialog->m_userNameValue, dialog->m_domainValue,
                                        dialog->m_accountSettingsButton};
  // The window manager may still be sizing the window: let the layout settle.
  guitest::PumpUntil(
      [&] {
        for (wxWindow* w : shown)
          if (!ScreenRect(dialog->m_accountPanel).Contains(ScreenRect(w)))
            return false;
        return true;
      },
      5);
  const wxRect page = ScreenRect(dialog->m_accountPanel);
  std::vector<int> middles;
  for (size_t i = 0; i < shown.size(); ++i) {
    const wxRect r = ScreenRect(shown[i]);
    EXPECT_TRUE(page.Contains(r)) << i << ": " << r.x << "," << r.y << " " << r.width << "x"
                                  << r.height << " outside " << page.x << "," << page.y << " "
                                  << page.width << "x" << page.height;
    if (i > 0) {
      EXPECT_GE(r.GetTop(), ScreenRect(shown[i - 1]).GetBottom()) << i;
    }
    middles.push_back(r.GetTop() + r.GetHeight() / 2);
  }
  EXPECT_LT(std::abs((middles[2] - middles[1]) - (middles[1] - middles[0])), 20)
      << middles[0] << " " << middles[1] << " " << middles[2];
  guitest::SaveScreenshot(dialog, "account_page_no_service");
  const std::string text = guitest::ReadText("account_page_no_service");
  for (const char* gone : {"注册正式用户", "升级用户", "用户类型", "如何绑定"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
  EXPECT_NE(text.find("外网地址"), std::string::npos) << text;
  dialog->Destroy();
  guitest::Pump();
}

TEST_F(GuiNoService, ExternalSharingWithoutAPluginSaysItIsNotInstalled) {
  const std::string folder = guitest::HomeFolder() + "/Public";
  boost::filesystem::create_directories(folder);
  auto* dialog = OpenSharingDialog(folder, guitest::FreePort());
  Toggle(dialog->m_proxyCheck);
  Click(dialog->m_startButton);
  EXPECT_TRUE(guitest::PumpUntil(
      [&] { return dialog->m_statusText->GetLabel() == L"外网访问插件未安装"; }, 15))
      << dialog->m_statusText->GetLabel().utf8_string();
  EXPECT_FALSE(dialog->m_proxyCheck->GetValue());
  // No download was tried: no progress dialog, no error box.
  EXPECT_TRUE(guitest::TakeDialogs().empty());
  Click(dialog->m_stopButton);
  dialog->Destroy();
  guitest::Pump();
}

} // namespace
