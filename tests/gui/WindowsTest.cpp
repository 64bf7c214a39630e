// The main window, the account page, the login dialog and the notification
// icon in real windows, on a display with a notification area.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "gui/CorvaneProxyLoginDialg.h"
#include "gui/MyTaskBarIcon.h"
#include "gui/ServerStatusEvent.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>

#include <wx/display.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <fstream>
#include <sstream>

namespace {

// A notification area and a window manager, as on a desktop.
const bool installed = (guitest::Install(true, true), true);

const char* const kTunvio = "http://tunvio.test";

// The tests change settings through this pointer with set_json. Where the file itself is checked,
// they call save or rely on the window to write it. The object is shared, so callers do not delete
// it.
JsonConfig* Store() {
  return JsonConfig::GetInstance(http::server2::g_program_name, guitest::DataFolder().c_str());
}

// Destroys a window the way the toolkit does: when idle.
void Close(wxWindow* window) {
  // A top-level window is not deleted by Destroy itself but put on a list that is emptied in idle
  // time. The Pump after it lets that happen, so the window is gone before the next case builds
  // another. The caller's pointer is dangling once Close returns.
  window->Destroy();
  guitest::Pump();
}

// Each test starts from empty settings and no recorded dialogs, even when
// several share a process.
class GuiTest : public ::testing::Test {
protected:
  // Runs before each test body. A window reads its settings while it is built, so a test that
  // needs others must write them before it creates the dialog. TakeDialogs is called here for its
  // side effect of emptying the record, because later checks count recorded dialogs exactly.
  void SetUp() override {
    guitest::WriteSettings(std::string(R"({"tunvio_url":")") + kTunvio + "\"}");
    guitest::TakeDialogs();
  }
};
using GuiLayout = GuiTest;
using GuiPort = GuiTest;
using GuiStart = GuiTest;
using GuiExit = GuiTest;
using GuiStatusLine = GuiTest;
using GuiAccountPage = GuiTest;
using GuiLogin = GuiTest;
using GuiTray = GuiTest;
using GuiApp = GuiTest;

TEST_F(GuiLayout, ServicePageControlsComeInTabOrder) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->Raise();
  // Keyboard focus belongs to the active window, so SetFocus and FindFocus below mean nothing
  // until the window manager has activated this one.
  ASSERT_TRUE(guitest::PumpUntil([&] { return dialog->IsActive(); }));

  const std::vector<wxWindow*> expected = {
      dialog->m_startButton,   dialog->m_stopButton,   dialog->m_minimizeButton,
      dialog->m_exitButton,    dialog->m_folderPicker, dialog->m_portText,
      dialog->m_portSetButton, dialog->m_proxyCheck,   dialog->m_externalUrlLink};
  std::vector<wxWindow*> controls;
  // GetChildren lists children in the order they were created. Keeping just the expected controls
  // leaves labels and pictures out of the comparison, while a missing or misplaced control still
  // makes the two lists differ.
  for (wxWindow* child : dialog->m_mainPanel->GetChildren())
    if (std::find(expected.begin(), expected.end(), child) != expected.end())
      controls.push_back(child);
  EXPECT_EQ(controls, expected) << "creation order is the tab order";

  // Real keyboard navigation from the start button to the port field.
  dialog->m_startButton->Enable();
  // Navigation skips disabled controls, and a fresh window has its stop button disabled. Without
  // this the first step would land on the minimise button.
  dialog->m_stopButton->Enable();
  dialog->m_startButton->SetFocus();
  guitest::Pump();
  std::vector<wxWindow*> visited;
  for (int i = 0; i < 4; ++i) {
    // Moves the focus as the Tab key would, from the child that has it to the next one, so each
    // pass depends on where the previous one ended.
    dialog->m_mainPanel->NavigateIn(wxNavigationKeyEvent::IsForward);
    visited.push_back(wxWindow::FindFocus());
  }
  EXPECT_EQ(visited[0], dialog->m_stopButton);
  EXPECT_EQ(visited[1], dialog->m_minimizeButton);
  EXPECT_EQ(visited[2], dialog->m_exitButton);
  Close(dialog);
}

TEST_F(GuiLayout, OpensOnServicePageWithRedCentredStatusLineBelow) {
  // Replaces the settings from SetUp before the window exists. Both the port and the check box
  // state are stored as strings, not as a JSON number and boolean.
  guitest::WriteSettings(R"({"port":"8123","start_proxy":"true"})");
  auto* dialog = new TestableDialog;
  dialog->Show();
  guitest::Pump();

  EXPECT_EQ(dialog->GetTitle(), L"CorvaneWeb文件共享服务器");
  EXPECT_TRUE(dialog->m_mainPanel->IsShown());
  EXPECT_FALSE(dialog->m_accountPanel->IsShown());
  EXPECT_FALSE(dialog->m_externalUrlLink->IsShown());
  EXPECT_TRUE(dialog->m_startButton->IsEnabled());
  EXPECT_FALSE(dialog->m_stopButton->IsEnabled());
  EXPECT_EQ(dialog->m_statusText->GetLabel(), wxString());
  EXPECT_EQ(dialog->m_statusText->GetForegroundColour(), wxColour(255, 0, 0));
  EXPECT_TRUE(dialog->m_statusText->HasFlag(wxALIGN_CENTER_HORIZONTAL));
  // The top of the status line must be at or below the bottom edge of the page, which places it
  // outside the page rather than over it.
  EXPECT_GE(dialog->m_statusText->GetPosition().y, dialog->m_mainPanel->GetRect().GetBottom());
  EXPECT_EQ(dialog->m_portText->GetValue(), wxS("8123"));
  EXPECT_TRUE(dialog->m_proxyCheck->GetValue());
  EXPECT_EQ(dialog->m_folderPicker->GetPath(), wxGetCwd()) << "no stored folder";
  // The banner fits the place laid out for it, whole.
  const wxSize banner = dialog->m_logoBitmap->GetBitmap().GetSize();
  // The banner is bounded from both sides: it may not exceed its control in either direction, and
  // its height may fall short by two pixels at most. In a control 60 pixels high, a banner of 58
  // to 60 passes and one of 57 fails.
  EXPECT_LE(banner.y, dialog->m_logoBitmap->GetSize().y);
  EXPECT_LE(banner.x, dialog->m_logoBitmap->GetSize().x);
  EXPECT_GE(banner.y, dialog->m_logoBitmap->GetSize().y - 2) << "not shrunk beyond need";
  EXPECT_EQ(dialog->m_startButton->GetBitmapLabel().GetSize(), wxSize(32, 32));
  EXPECT_TRUE(dialog->m_taskBarIcon->IsIconInstalled());

  // The notice travels through the event queue, so the label changes when Pump runs the handlers
  // and not when this call returns.
  PostServerStatus(dialog, 0, 0, L"文件服务启动成功!");
  guitest::Pump();
  // The label was empty until the notice arrived, so its place in the window is checked now that
  // it holds text.
  EXPECT_TRUE(dialog->GetClientRect().Contains(dialog->m_statusText->GetRect()))
      << "the status line fits in the window";
  guitest::SaveScreenshot(dialog, "main_window_stopped");
  // The words are searched for in the text read back from the saved picture, which tests what was
  // drawn and not merely what the controls hold. The name must match the one given to
  // SaveScreenshot.
  const std::string seen = guitest::ReadText("main_window_stopped");
  for (const char* text : {"启动服务", "退出服务", "当前共享目录", "开启外网共享", "文件服务启动成功"})
    EXPECT_NE(seen.find(text), std::string::npos) << text << " not read in: " << seen;
  Close(dialog);
}

// Every control of either page lies inside its page, and the page inside the
// window, at the size the sizers gave it: nothing cut at the right edge.
::testing::AssertionResult FitsInside(wxWindow* outer, wxWindow* inner, int margin) {
  // Screen coordinates make windows with different parents comparable. The margin applies to an
  // inner container; a top-level window is compared with its full rectangle whatever margin is
  // passed.
  const wxRect area = outer->GetScreenRect().Deflate(outer->IsTopLevel() ? 0 : margin);
  const wxRect rect = inner->GetScreenRect();
  if (area.Contains(rect))
    return ::testing::AssertionSuccess();
  // Returning an AssertionResult instead of a bool lets EXPECT_TRUE print the control's class,
  // label and both rectangles, so a failure shows by how much it sticks out.
  return ::testing::AssertionFailure()
         << inner->GetClassInfo()->GetClassName() << " \"" << inner->GetLabel().utf8_string()
         << "\" at " << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height
         << " leaves " << area.x << "," << area.y << " " << area.width << "x" << area.height;
}

TEST_F(GuiLayout, BothPagesFitInsideTheWindow) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  guitest::Pump();
  // Pages are chosen by the label they have in the navigation tree. Pump follows Activate so that
  // the layout has settled before any rectangle is measured.
  for (const wxString page : {L"主界面", L"外网设置"}) {
    dialog->Activate(page);
    guitest::Pump();
    wxWindow* panel = page == L"主界面" ? dialog->m_mainPanel : dialog->m_accountPanel;
    ASSERT_TRUE(panel->IsShown());
    EXPECT_TRUE(FitsInside(dialog, panel, 0)) << page;
    EXPECT_LE(panel->GetScreenRect().GetRight() + 5, dialog->GetScreenRect().GetRight())
        << page << ": a margin at the right";
    for (wxWindow* child : panel->GetChildren()) {
      // Sizers give hidden children no place, so their rectangles say nothing. The external link,
      // for example, stays hidden until a tunnel is connected.
      if (child->IsShown()) {
        EXPECT_TRUE(FitsInside(panel, child, 0)) << page;
      }
    }
  }
  Close(dialog);
}

TEST_F(GuiLayout, StoredFolderIsShownOnlyWhileItExists) {
  const std::string folder = boost::filesystem::temp_directory_path().string();
  // The three cases are a folder that exists, a path below it that does not, and an empty setting.
  // The last two must fall back to the working folder.
  const struct {
    std::string stored;
    wxString shown;
  } cases[] = {
      {folder, wxString::FromUTF8(folder)},
      {folder + "/no-such-folder-here", wxGetCwd()},
      {"", wxGetCwd()},
  };
  for (const auto& c : cases) {
    // Set before the window is built, since the picker gets its folder during construction. No
    // save is needed: the change in memory is enough for the window to see it.
    Store()->set_json("root_doc", Json::Value(c.stored));
    auto* dialog = new TestableDialog;
    EXPECT_EQ(dialog->m_folderPicker->GetPath(), c.shown) << c.stored;
    Close(dialog);
  }
}

TEST_F(GuiLayout, LoginDialogIsFittedCentredAndMasksThePassword) {
  auto* dialog = new TestableDialog;
  auto* created = new CorvaneProxyLoginDialg(dialog, wxID_ANY, L"Tunvio用户设置");
  wxDialog& login = *created;
  login.Show();
  guitest::Pump();
  // Equality with the best size shows that the dialog was fitted to its contents, with neither
  // spare room nor anything cut off.
  EXPECT_EQ(login.GetSize(), login.GetBestSize());
  const wxRect screen = wxDisplay(0u).GetGeometry();
  const wxPoint centre = login.GetScreenRect().GetPosition() + login.GetSize() / 2;
  // Vertically within the title bar the window manager adds above it, which
  // the toolkit may not know yet when it centres the dialog.
  EXPECT_NEAR(centre.x, screen.width / 2, 2);
  EXPECT_NEAR(centre.y, screen.height / 2, 16);
  int passwordFields = 0;
  // The toolkit reuses style bits between control classes, so the flag alone could match something
  // that is not a text field. The cast confirms the class.
  for (wxWindow* child : login.GetChildren())
    if (child->HasFlag(wxTE_PASSWORD) && dynamic_cast<wxTextCtrl*>(child))
      ++passwordFields;
  EXPECT_EQ(passwordFields, 1);
  // The login dialog is a child of the main window and would be destroyed with it, so it has to be
  // closed first, while its pointer is still valid.
  Close(created);
  Close(dialog);
}

TEST_F(GuiPort, RangeAndNonNumbersAreRefusedWithNothingStored) {
  // The limits 10 and 65535 are accepted and their outer neighbours 9 and 65536 refused. The long
  // run of nines fits no built-in integer, yet must be reported as out of range and not as a
  // non-number. A leading space or trailing letter makes the entry a non-number, so parsing must
  // consume the whole text.
  const struct {
    const char* typed;
    const wchar_t* message;  // null: accepted
  } cases[] = {
      {"9", L"端口号要求在10-65535之间"},
      {"10", nullptr},
      {"65535", nullptr},
      {"65536", L"端口号要求在10-65535之间"},
      {"-80", L"端口号要求在10-65535之间"},
      {"99999999999999999999999", L"端口号要求在10-65535之间"},
      {"abc", L"端口号必须是整数"},
      {"", L"端口号必须是整数"},
      {" 80", L"端口号必须是整数"},
      {"80x", L"端口号必须是整数"},
  };
  auto* dialog = new TestableDialog;
  for (const auto& c : cases) {
    // Each case starts with 7788 in memory and in the file. A refusal must leave that value in
    // place, and an accepted entry must replace it, so neither result can be left over from the
    // case before.
    Store()->set_json("port", Json::Value("7788"));
    Store()->save();
    dialog->m_portText->ChangeValue(c.typed);
    Click(dialog->m_portSetButton);
    const auto dialogs = guitest::TakeDialogs();
    // The file is read straight after the click, without a save by the test, so an accepted port
    // has to be written by the button's own handler.
    const std::string saved = guitest::ReadSettings();
    if (c.message) {
      ASSERT_EQ(dialogs.size(), 1u) << c.typed;
      EXPECT_EQ(dialogs[0].message, c.message) << c.typed;
      EXPECT_EQ(dialogs[0].caption, wxString(L"提示"));
      EXPECT_NE(saved.find(R"("port":"7788")"), std::string::npos) << c.typed;
    } else {
      EXPECT_TRUE(dialogs.empty()) << c.typed;
      // The closing quote is part of the searched text, so for the entry 10 a stored value such as
      // 100 would not match.
      EXPECT_NE(saved.find(std::string(R"("port":")") + c.typed + "\""), std::string::npos)
          << c.typed;
    }
  }
  Close(dialog);
}

TEST_F(GuiPort, SignAndLeadingZerosAreStoredAsThePlainNumber) {
  auto* dialog = new TestableDialog;
  // The text "+0080" parses to 80. That number, turned back into text, is what must be stored and
  // also put back into the field, so the user sees the value in force.
  dialog->m_portText->ChangeValue("+0080");
  Click(dialog->m_portSetButton);
  EXPECT_TRUE(guitest::TakeDialogs().empty());
  EXPECT_EQ(Store()->get_string("port", ""), "80");
  EXPECT_EQ(dialog->m_portText->GetValue(), wxS("80"));
  Close(dialog);
}

TEST_F(GuiStart, CompulsoryUpdateKeepsTheServiceFromStarting) {
  // The start is blocked when forcedUpdate is true and currentVersion is a number above 10003:
  // 10004 is blocked, 10003 is not. A null in either setting, or the version written as a string,
  // lets the start go on.
  const struct {
    Json::Value forced;
    Json::Value version;
    bool gated;
  } cases[] = {
      {true, 10004, true},
      {true, 20000, true},
      {true, 10003, false},
      {true, 9000, false},
      {false, 10004, false},
      {Json::Value(), 10004, false},
      {true, Json::Value(), false},
      {true, "10004", false},  // only a number counts
  };
  // One window serves all cases although the settings change between them, so the update check
  // must read them at each click and not once at construction.
  auto* dialog = new TestableDialog;
  Store()->set_json("updateUrl", Json::Value("http://tunvio.test/new"));
  for (const auto& c : cases) {
    const std::string name = c.forced.toStyledString() + c.version.toStyledString();
    Store()->set_json("forcedUpdate", c.forced);
    Store()->set_json("currentVersion", c.version);
    // A start that gets past the update check stores the chosen folder before it looks at the
    // port. The marker therefore survives a blocked start and is overwritten in the other cases,
    // which tells how far the start got.
    Store()->set_json("root_doc", Json::Value("untouched"));
    dialog->m_portText->ChangeValue("abc");  // a start that passes the gate stops at the port
    dialog->m_browsed.clear();
    Click(dialog->m_startButton);
    const auto dialogs = guitest::TakeDialogs();
    // Both outcomes show exactly one box, either the update error or the port error caused by
    // "abc", so it is the message that tells them apart.
    ASSERT_EQ(dialogs.size(), 1u) << name;
    if (c.gated) {
      EXPECT_EQ(dialogs[0].message, L"软件版本过低,需要更新才能使用!\n更新地址:http://tunvio.test/new")
          << name;
      EXPECT_EQ(dialogs[0].caption, wxString(L"错误"));
      EXPECT_TRUE(dialogs[0].style & wxICON_ERROR);
      EXPECT_EQ(Store()->get_string("root_doc", ""), "untouched") << name;
    } else {
      EXPECT_EQ(dialogs[0].message, L"端口号必须是整数") << name;
      EXPECT_EQ(Store()->get_string("root_doc", ""), dialog->m_folderPicker->GetPath().utf8_string())
          << name;
    }
    EXPECT_TRUE(dialog->m_browsed.empty());
    EXPECT_FALSE(dialog->IsServerRunning());
    EXPECT_TRUE(dialog->m_startButton->IsEnabled());
  }
  Close(dialog);
}

TEST_F(GuiExit, EveryPathSavesTheSettingsAndDestroysTheWindow) {
  // The lambdas capture nothing, so they convert to plain function pointers and the three ways out
  // can share one table.
  const struct {
    const char* name;
    void (*exit)(TestableDialog*);
  } paths[] = {
      {"exit button", [](TestableDialog* d) { Click(d->m_exitButton); }},
      {"close box", [](TestableDialog* d) { d->Close(); }},
      {"tray menu", [](TestableDialog* d) {
         wxCommandEvent event(wxEVT_MENU, MyTaskBarIcon::ID_MENU_EXIT);
         d->m_taskBarIcon->ProcessEvent(event);
       }},
  };
  for (const auto& path : paths) {
    auto* dialog = new TestableDialog;
    dialog->Show();
    guitest::Pump();
    // Changes a setting in the window alone, so that the exit has something new to save. The
    // expected value is read after the toggle, because the starting state depends on what the
    // previous path saved.
    Toggle(dialog->m_proxyCheck);
    const std::string expected = dialog->m_proxyCheck->GetValue() ? "true" : "false";
    const std::string before = guitest::ReadSettings();
    path.exit(dialog);
    // The window goes away in idle time, so the test waits for the application's pointer to be
    // cleared. Close must not be called here: the exit has already destroyed the dialog.
    EXPECT_TRUE(guitest::PumpUntil([] { return wxGetApp().m_mainDialog == nullptr; }))
        << path.name;
    const std::string saved = guitest::ReadSettings();
    EXPECT_NE(saved.find(R"("start_proxy":")" + expected + "\""), std::string::npos)
        << path.name << ": " << saved;
    EXPECT_NE(saved, before) << path.name;
  }
}

TEST_F(GuiStatusLine, ThreadEventsReachTheStatusLine) {
  // Code and value together select the text. Code 7 with value 60 replaces the posted text by a
  // fixed message about an incompatible plugin; 7 with 61, and 9 with 60, show the posted text
  // unchanged. Neither number is enough by itself.
  const struct {
    int code;
    long value;
    const wchar_t* text;
    const wchar_t* shown;
  } cases[] = {
      {0, 0, L"文件服务启动成功!", L"文件服务启动成功!"},
      {1, 0, L"下载外网访问API", L"下载外网访问API"},
      {7, 0, L"外网共享已结束", L"外网共享已结束"},
      {7, 60, L"plugin said something", L"外网共享失败:插件不兼容,请重启重试。"},
      {7, 61, L"plugin said something", L"plugin said something"},
      {9, 60, L"外网共享已停止", L"外网共享已停止"},
  };
  auto* dialog = new TestableDialog;
  for (const auto& c : cases) {
    PostServerStatus(dialog, c.code, c.value, c.text);
    guitest::Pump();
    EXPECT_EQ(dialog->m_statusText->GetLabel(), c.shown) << c.code << "/" << c.value;
  }
  EXPECT_TRUE(guitest::TakeDialogs().empty());
  Close(dialog);
}

TEST_F(GuiStatusLine, TunnelConnectionShowsTheLinkAndOpensItLater) {
  auto* dialog = new TestableDialog;
  // The stored address and the posted text name the same host. Its non-ASCII characters must come
  // through the UTF-8 store, the label, the link target and the browser call unchanged and
  // unescaped.
  Store()->set_json("www", Json::Value("http://共享.tunvio.test/"));
  PostServerStatus(dialog, 8, 0, L"外网共享成功,地址:http://共享.tunvio.test/");
  guitest::Pump();
  EXPECT_EQ(dialog->m_statusText->GetLabel(), L"外网共享成功,地址:http://共享.tunvio.test/");
  EXPECT_TRUE(dialog->m_externalUrlLink->IsShown());
  EXPECT_EQ(dialog->m_externalUrlLink->GetLabel(), L"http://共享.tunvio.test/");
  EXPECT_EQ(dialog->m_externalUrlLink->GetURL(), L"http://共享.tunvio.test/");
  EXPECT_TRUE(dialog->m_browsed.empty()) << "the browser waits three seconds";
  // The opened address is recorded in m_browsed, which is how the test sees the delayed call. The
  // wait pumps events, without which the delay could not end in a call on this thread.
  ASSERT_TRUE(guitest::PumpUntil([&] { return !dialog->m_browsed.empty(); }));
  EXPECT_EQ(dialog->m_browsed, std::vector<wxString>{L"http://共享.tunvio.test/"});
  Close(dialog);
}

TEST_F(GuiStatusLine, UpdateNoticeInformsOrStopsTheService) {
  auto* dialog = new TestableDialog;
  Store()->set_json("updateUrl", Json::Value("http://tunvio.test/get"));

  // Value 0 marks an optional update: the posted text is shown with the download address on a
  // second line, as information.
  PostServerStatus(dialog, 10, 0, L"软件有新版本,请更新!");
  guitest::Pump();
  auto dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, L"软件有新版本,请更新!\n更新地址:http://tunvio.test/get");
  EXPECT_EQ(dialogs[0].caption, wxString(L"信息"));
  EXPECT_TRUE(dialogs[0].style & wxICON_INFORMATION);

  // The window in its running state (as after a start): a forced update stops it.
  dialog->m_startButton->Disable();
  // The buttons are set by hand to look as they do while the service runs, with no server started.
  // The forced notice must then put them back as they are after a stop.
  dialog->m_stopButton->Enable();
  // Value 1 marks a compulsory update. The posted text is the same as before, but the box must
  // show the fixed error message in its place.
  PostServerStatus(dialog, 10, 1, L"软件有新版本,请更新!");
  guitest::Pump();
  dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, L"软件版本过低,需要更新才能使用!\n更新地址:http://tunvio.test/get");
  EXPECT_EQ(dialogs[0].caption, wxString(L"错误"));
  EXPECT_TRUE(dialogs[0].style & wxICON_ERROR);
  EXPECT_TRUE(dialog->m_startButton->IsEnabled());
  EXPECT_FALSE(dialog->m_stopButton->IsEnabled());
  EXPECT_TRUE(dialog->m_portText->IsEnabled());
  Close(dialog);
}

TEST_F(GuiAccountPage, ShowsTheThreeAccountKindsAndTheNeverConnectedOne) {
  // The service's address is read once per process: the first test's.
  const wxString base = Store()->get_tunvio_url();
  // Both settings are strings read as leading integers. "x1" yields no number and counts as a
  // temporary user, like 0 or unset. For a registered user, "level 3" gives no level and so the
  // plain account, while "3" gives VIP3. Any level other than zero counts as VIP here, so "+2"
  // with "-1" shows VIP-1.
  const struct {
    const char* regType;  // null: never written
    const char* level;
    const wchar_t* type;
    const wchar_t* link;
    wxString target;
  } cases[] = {
      {nullptr, nullptr, L"临时用户", L"注册正式用户", base + "/signup"},
      {"0", "5", L"临时用户", L"注册正式用户", base + "/signup"},
      {"1", "3", L"VIP3级用户", L"升级用户", base + "/buy"},
      {"1", "0", L"正式用户", L"注册正式用户", base},
      {"x1", "3", L"临时用户", L"注册正式用户", base + "/signup"},
      {"2", "level 3", L"正式用户", L"注册正式用户", base},
      {"+2", "-1", L"VIP-1级用户", L"升级用户", base + "/buy"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.regType ? c.regType : "unset") + "/" +
                             (c.level ? c.level : "unset");
    // A null value stands for a setting that was never written, which is how a program that has
    // not yet connected finds it.
    Store()->set_json("userRegType", c.regType ? Json::Value(c.regType) : Json::Value());
    Store()->set_json("level", c.level ? Json::Value(c.level) : Json::Value());
    auto* dialog = new TestableDialog;
    dialog->Show();
    dialog->Activate(L"外网设置");
    EXPECT_TRUE(dialog->m_accountPanel->IsShown()) << name;
    EXPECT_FALSE(dialog->m_mainPanel->IsShown()) << name;
    // Neither the name nor the address is in the settings from SetUp, so the page shows its
    // placeholders for both.
    EXPECT_EQ(dialog->m_userNameValue->GetLabel(), wxS("<noname>"));
    EXPECT_EQ(dialog->m_domainValue->GetLabel(), wxString(L"无"));
    EXPECT_EQ(dialog->m_userTypeValue->GetLabel(), c.type) << name;
    EXPECT_EQ(dialog->m_userTypeLink->GetLabel(), c.link) << name;
    EXPECT_EQ(dialog->m_userTypeLink->GetURL(), c.target) << name;
    EXPECT_EQ(dialog->m_domainHelpLink->GetURL(), base + "/doc");

    dialog->Activate(L"主界面");
    EXPECT_TRUE(dialog->m_mainPanel->IsShown()) << name;
    EXPECT_FALSE(dialog->m_accountPanel->IsShown()) << name;
    Close(dialog);
  }
}

TEST_F(GuiAccountPage, ShowsTheConnectedAccount) {
  // Written before the window is built, and in UTF-8, so the name on the page also checks the
  // conversion from the file to the toolkit's strings.
  guitest::WriteSettings(
      R"({"username":"张三","www":"http://zhang.tunvio.test","userRegType":"1","level":"3"})");
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->Activate(L"外网设置");
  EXPECT_EQ(dialog->m_userNameValue->GetLabel(), L"张三");
  EXPECT_EQ(dialog->m_domainValue->GetLabel(), wxS("http://zhang.tunvio.test"));
  EXPECT_EQ(dialog->m_userTypeValue->GetLabel(), L"VIP3级用户");
  guitest::SaveScreenshot(dialog, "account_page");
  Close(dialog);
}

// Fills the login dialog as a user would and presses "确定".
int LogIn(wxDialog& login, const wxString& name, const wxString& password) {
  // Children come in creation order, which makes the first text field the name and the second the
  // password.
  std::vector<wxTextCtrl*> fields;
  for (wxWindow* child : login.GetChildren())
    if (auto* field = dynamic_cast<wxTextCtrl*>(child))
      fields.push_back(field);
  // EXPECT is used because the ASSERT macros return without a value and so compile only in
  // functions returning void.
  EXPECT_EQ(fields.size(), 2u);
  fields[0]->ChangeValue(name);
  fields[1]->ChangeValue(password);
  Click(login.FindWindow(1031));
  // The value is the answer a dialog responder gives for the dialog. It is the same whether or not
  // the dialog accepted the entry, so a caller expecting a refusal has to return its own code.
  return wxID_OK;
}

// The dialog needs no main window: it hands back its answer and its texts.
TEST_F(GuiLogin, DialogHandsBackItsAnswerAndTexts) {
  CorvaneProxyLoginDialg login(nullptr, wxID_ANY, L"Tunvio用户设置");
  // A real modal loop, ended by the dialog's own buttons; message boxes answered.
  const auto showLogin = [](wxDialog& shown) {
    return shown.GetTitle() == L"Tunvio用户设置" ? wxID_NONE : wxID_OK;
  };
  guitest::SetDialogResponder(showLogin);
  // Queued calls run when ShowModal starts its event loop, in the order they were queued. The
  // empty name raises an error box and leaves the dialog open, then the second call supplies a
  // valid name and ends the loop.
  login.CallAfter([&] { LogIn(login, L"", L"x"); });  // refused: the loop goes on
  login.CallAfter([&] { LogIn(login, L"张三@host", L"密码"); });
  EXPECT_EQ(login.ShowModal(), wxID_OK);
  guitest::SetDialogResponder(nullptr);
  EXPECT_EQ(login.GetAccountName(), L"张三@host");
  EXPECT_EQ(login.GetAccountPassword(), L"密码");
  const auto dialogs = guitest::TakeDialogs();
  // The record holds the login dialog itself first and the error box raised inside it second.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].message, L"用户名不能为空!");

  guitest::SetDialogResponder(showLogin);
  // The same dialog object is shown again, this time ended by its cancel button, so a finished
  // modal run must not prevent another.
  login.CallAfter([&] { Click(login.FindWindow(1032)); });
  EXPECT_EQ(login.ShowModal(), wxID_CANCEL);
  guitest::SetDialogResponder(nullptr);
}

// A long name after a login: the page is laid out again, the name cut with an
// ellipsis where its place ends and whole in its tooltip, "******" still in the page.
TEST_F(GuiAccountPage, LongNameAfterLoginIsEllipsizedInItsPlace) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->Activate(L"外网设置");
  guitest::Pump();
  // The name is 165 characters long: 10 Chinese ones, 150 times x and the five of "@host". That is
  // far more than the place beside the password label can show.
  const wxString longName = wxString(L"一个很长很长的用户名") + wxString('x', 150) + wxS("@host");
  // The short name follows the long one in the same window, so a width or an ellipsis left over
  // from the first login would be noticed.
  for (const wxString& name : {longName, wxString(L"张三")}) {
    // The lambda refers to the loop's name by reference, so the responder is removed again right
    // after the click, before that reference ends.
    guitest::SetDialogResponder([&](wxDialog& shown) { return LogIn(shown, name, L"pw"); });
    Click(dialog->m_accountSettingsButton);
    guitest::SetDialogResponder(nullptr);
    guitest::Pump();
    EXPECT_EQ(dialog->m_userNameValue->GetLabel(), name);
    EXPECT_EQ(dialog->m_userNameValue->GetToolTipText(), name);
    const wxRect page = dialog->m_accountPanel->GetScreenRect();
    const wxRect value = dialog->m_userNameValue->GetScreenRect();
    const wxRect password = dialog->m_passwordLabel->GetScreenRect();
    EXPECT_TRUE(page.Contains(password)) << name;
    EXPECT_TRUE(page.Contains(value)) << name;
    EXPECT_LE(value.GetRight(), password.GetLeft()) << name << ": no overlap";
    // The width the whole name would take in the label's font. A control narrower than this must
    // be cutting the text, although GetLabel still returns the full name.
    const int full = dialog->m_userNameValue->GetTextExtent(name).x;
    if (name == longName) {
      EXPECT_LT(value.width, full) << "cut, with an ellipsis";
      guitest::SaveScreenshot(dialog, "account_page_long_name");
    } else {
      EXPECT_GE(value.width, full) << "a short name is whole";
    }
  }
  const std::string seen = guitest::ReadText("account_page_long_name");
  for (const char* text : {"用户名", "一个很长", "用户设置", "用户类型"})
    EXPECT_NE(seen.find(text), std::string::npos) << text << " not read in: " << seen;
  Close(dialog);
}

TEST_F(GuiLogin, EmptyNameIsRefusedAndNothingStored) {
  const struct {
    const wchar_t* name;
    const wchar_t* password;
    const wchar_t* message;
  } cases[] = {
      {L"", L"", L"用户名不能为空!"},
      {L"", L"secret", L"用户名不能为空!"},
  };
  auto* dialog = new TestableDialog;
  for (const auto& c : cases) {
    std::vector<guitest::ShownDialog> inner;
    // Runs for the login dialog and again for the error box it raises, told apart by title. The
    // refused login would stay open, so the responder answers it with cancel after filling it in.
    guitest::SetDialogResponder([&](wxDialog& shown) {
      if (shown.GetTitle() != L"Tunvio用户设置")
        return wxID_OK;
      LogIn(shown, c.name, c.password);
      return wxID_CANCEL;
    });
    Click(dialog->m_accountSettingsButton);
    guitest::SetDialogResponder(nullptr);
    const auto dialogs = guitest::TakeDialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].caption, L"Tunvio用户设置");
    EXPECT_EQ(dialogs[1].message, c.message);
    EXPECT_EQ(dialogs[1].caption, L"错误");
    EXPECT_TRUE(dialogs[1].style & wxICON_ERROR);
    // A null shows that the key was never written, which an empty string read with a default could
    // not.
    EXPECT_TRUE(Store()->get_json("username").isNull());
    EXPECT_TRUE(Store()->get_json("password").isNull());
  }
  Close(dialog);
}

// An SSH account may log in with keys alone.
TEST_F(GuiLogin, AnEmptyPasswordIsAccepted) {
  auto* dialog = new TestableDialog;
  // An older password is stored first, so the test can see that the empty one replaces it and is
  // not ignored as "nothing entered".
  Store()->set_json("password", Json::Value("old"));
  guitest::SetDialogResponder([](wxDialog& shown) { return LogIn(shown, L"me@host", L""); });
  Click(dialog->m_accountSettingsButton);
  guitest::SetDialogResponder(nullptr);
  EXPECT_EQ(guitest::TakeDialogs().size(), 1u) << "no message box";
  EXPECT_EQ(Store()->get_string("username", ""), "me@host");
  // The default "unset" tells a missing entry from one that is present and empty.
  EXPECT_EQ(Store()->get_string("password", "unset"), "");
  Close(dialog);
}

TEST_F(GuiLogin, StoresTheAccountAndShowsTheName) {
  auto* dialog = new TestableDialog;
  guitest::SetDialogResponder([](wxDialog& shown) { return LogIn(shown, L"张三", L"密码secret"); });
  Click(dialog->m_accountSettingsButton);
  guitest::SetDialogResponder(nullptr);
  EXPECT_EQ(guitest::TakeDialogs().size(), 1u) << "no message box";
  EXPECT_EQ(Store()->get_string("username", ""), "张三");
  EXPECT_EQ(Store()->get_string("password", ""), "密码secret");
  // Read before any page is activated, so the login itself must have refreshed the label. The
  // check after Activate then covers the path through the settings.
  EXPECT_EQ(dialog->m_userNameValue->GetLabel(), L"张三");
  dialog->Activate(L"外网设置");
  EXPECT_EQ(dialog->m_userNameValue->GetLabel(), L"张三") << "read back from the settings";
  Store()->save();
  // The search uses the ASCII part of the password, whose bytes would look the same in any plain
  // form of the file, even one with the Chinese characters escaped.
  EXPECT_EQ(guitest::ReadSettings().find("secret"), std::string::npos)
      << "the password is never in the file in the clear";

  // Cancel stores nothing.
  guitest::SetDialogResponder([](wxDialog& shown) {
    Click(shown.FindWindow(1032));
    return wxID_CANCEL;
  });
  // A cancelled dialog must leave this marker alone; storing the dialog's text anyway would
  // overwrite it.
  Store()->set_json("username", Json::Value("before"));
  Click(dialog->m_accountSettingsButton);
  guitest::SetDialogResponder(nullptr);
  EXPECT_EQ(Store()->get_string("username", ""), "before");
  Close(dialog);
}

TEST_F(GuiTray, MenuHasAboutSeparatorAndExit) {
  auto* dialog = new TestableDialog;
  // CreatePopupMenu hands over a new menu that the caller owns. Normally the toolkit deletes it
  // after showing it; here the unique_ptr does.
  std::unique_ptr<wxMenu> menu(dialog->m_taskBarIcon->CreatePopupMenu());
  // The phone access window's item comes first.
  ASSERT_EQ(menu->GetMenuItemCount(), 4u);
  // The ids are written as numbers here, while other tests use the constants of MyTaskBarIcon, so
  // a change in the numbering is noticed.
  EXPECT_EQ(menu->FindItemByPosition(1)->GetId(), 10002);
  EXPECT_EQ(menu->FindItemByPosition(1)->GetItemLabelText(), L"关于");
  EXPECT_TRUE(menu->FindItemByPosition(2)->IsSeparator());
  EXPECT_EQ(menu->FindItemByPosition(3)->GetId(), 10004);
  EXPECT_EQ(menu->FindItemByPosition(3)->GetItemLabelText(), L"退出");

  wxCommandEvent about(wxEVT_MENU, 10002);
  dialog->m_taskBarIcon->ProcessEvent(about);
  const auto dialogs = guitest::TakeDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // The text before the first line break must match exactly; what follows it must merely not be
  // empty.
  EXPECT_EQ(dialogs[0].message.BeforeFirst('\n'), L"CorvaneWEB文件服务(V1.0003)");
  EXPECT_FALSE(dialogs[0].message.AfterFirst('\n').empty()) << "the maker's line";
  EXPECT_EQ(dialogs[0].caption, wxString(L"关于"));
  EXPECT_TRUE(dialogs[0].style & wxICON_INFORMATION);
  Close(dialog);
}

// Real clicks on the tree: one click switches the page, a double click too.
TEST_F(GuiLayout, OneClickOnTheTreeSwitchesThePage) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->Raise();
  ASSERT_TRUE(guitest::PumpUntil([&] { return dialog->IsActive(); }));
  // Finds a top-level tree entry by label and returns the middle of its text in screen
  // coordinates, which the mouse simulator needs. An unknown label gives the screen's origin, so
  // the click misses and the wait for the page fails.
  const auto itemCentre = [&](const wxString& label) {
    // Holds the position of the walk between GetFirstChild and GetNextChild, so the same variable
    // has to be passed to both.
    wxTreeItemIdValue cookie;
    const wxTreeItemId root = dialog->m_navTree->GetRootItem();
    for (wxTreeItemId item = dialog->m_navTree->GetFirstChild(root, cookie); item.IsOk();
         item = dialog->m_navTree->GetNextChild(root, cookie)) {
      wxRect rect;
      if (dialog->m_navTree->GetItemText(item) == label &&
          dialog->m_navTree->GetBoundingRect(item, rect, true))
        return dialog->m_navTree->ClientToScreen(rect.GetPosition() + rect.GetSize() / 2);
    }
    return wxPoint();
  };
  wxUIActionSimulator mouse;
  mouse.MouseMove(itemCentre(L"外网设置"));
  mouse.MouseClick();
  EXPECT_TRUE(guitest::PumpUntil([&] { return dialog->m_accountPanel->IsShown(); }, 5));
  EXPECT_FALSE(dialog->m_mainPanel->IsShown());

  mouse.MouseMove(itemCentre(L"主界面"));
  mouse.MouseDblClick();
  EXPECT_TRUE(guitest::PumpUntil([&] { return dialog->m_mainPanel->IsShown(); }, 5));
  EXPECT_FALSE(dialog->m_accountPanel->IsShown());
  Close(dialog);
}

// The window manager minimised the window: a double click on the icon
// brings it back, un-iconized and shown.
TEST_F(GuiTray, DoubleClickBringsBackAWindowTheWindowManagerMinimised) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  ASSERT_TRUE(guitest::PumpUntil([&] { return dialog->IsShownOnScreen(); }));
  dialog->Iconize(true);
  // Iconizing is a request to the window manager, so the state is awaited. Sending the double
  // click earlier could find a window that is not yet minimised and prove nothing.
  ASSERT_TRUE(guitest::PumpUntil([&] { return dialog->IsIconized(); }, 5)) << "openbox iconifies";
  wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, dialog->m_taskBarIcon.get());
  dialog->m_taskBarIcon->ProcessEvent(dclick);
  EXPECT_TRUE(guitest::PumpUntil([&] { return !dialog->IsIconized() && dialog->IsShownOnScreen(); }, 5));
  Close(dialog);
}

// "退出" chosen in the icon's real menu while a modal dialog is open closes
// the dialog and ends the program, for a native message box and for a
// dialog of the toolkit's own.
TEST_F(GuiTray, ExitFromTheMenuClosesAnOpenModalDialogAndExits) {
  const struct {
    const char* name;
    void (*open)(TestableDialog*);
  } cases[] = {
      {"About box", [](TestableDialog* d) {
         wxCommandEvent about(wxEVT_MENU, MyTaskBarIcon::ID_MENU_ABOUT);
         d->m_taskBarIcon->ProcessEvent(about);
       }},
      {"login dialog", [](TestableDialog* d) { Click(d->m_accountSettingsButton); }},
  };
  for (const auto& c : cases) {
    auto* dialog = new TestableDialog;
    dialog->Show();
    guitest::Pump();
    Toggle(dialog->m_proxyCheck);  // a change only the exit's save writes
    const std::string expected = dialog->m_proxyCheck->GetValue() ? "true" : "false";
    // The modal dialog is shown for real; while its loop runs, the icon's
    // menu opens as on a right click and "退出", its last entry, is chosen
    // with the keyboard.
    guitest::SetDialogResponder([](wxDialog&) { return wxID_NONE; });
    // The timer must be started before the dialog opens, because the call that opens it does not
    // return until the dialog closes. The timer then fires inside the dialog's own loop.
    wxTimer menu;
    menu.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      // A second timer is needed because opening the menu blocks in turn. It is started first and
      // types into the menu 300 milliseconds later.
      auto* keys = new wxTimer;
      keys->Bind(wxEVT_TIMER, [](wxTimerEvent&) {
        wxUIActionSimulator keyboard;
        // With nothing selected yet, the up key wraps round to the last entry, and Return chooses
        // it.
        keyboard.Char(WXK_UP);
        keyboard.Char(WXK_RETURN);
      });
      keys->StartOnce(300);
      wxTaskBarIconEvent click(wxEVT_TASKBAR_CLICK, dialog->m_taskBarIcon.get());
      dialog->m_taskBarIcon->ProcessEvent(click);
      // Reached once the menu has closed, when the key timer has done its work and no longer runs.
      delete keys;
    });
    menu.StartOnce(300);
    c.open(dialog);  // returns once the modal dialog has closed
    guitest::SetDialogResponder(nullptr);
    EXPECT_TRUE(guitest::PumpUntil([] { return wxGetApp().m_mainDialog == nullptr; }, 5))
        << c.name << ": the program did not exit";
    EXPECT_NE(guitest::ReadSettings().find(R"("start_proxy":")" + expected + "\""),
              std::string::npos)
        << c.name << ": the exit saved the settings";
  }
}

// The icon's tooltip tells a running service from a stopped one, and a start
// whose port is taken leaves it as stopped.
TEST_F(GuiTray, TooltipFollowsTheServiceState) {
  namespace asio = boost::asio;
  // Binds the service to the loopback address, the same one the test later occupies; on different
  // addresses the two might not collide.
  Store()->set_json("address", Json::Value("127.0.0.1"));
  auto* dialog = new TestableDialog;
  const unsigned short port = guitest::FreePort();
  dialog->m_portText->ChangeValue(std::to_string(port));
  const wxString stopped = wxString(L"Web文件服务器");
  EXPECT_EQ(dialog->m_taskBarIcon->ToolTip(), stopped);
  Click(dialog->m_startButton);
  ASSERT_TRUE(dialog->IsServerRunning());
  EXPECT_EQ(dialog->m_taskBarIcon->ToolTip(), wxString::Format(L"Web文件服务器 - 服务运行中,端口%d", port));
  Click(dialog->m_stopButton);
  EXPECT_EQ(dialog->m_taskBarIcon->ToolTip(), stopped);

  asio::io_context io;
  // The constructor opens, binds and listens, and throws if it cannot. It therefore also shows
  // that the stop released the port. The object lives to the end of the test, so the second start
  // finds the port taken.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), port});
  Click(dialog->m_startButton);
  EXPECT_FALSE(dialog->IsServerRunning());
  EXPECT_EQ(dialog->m_taskBarIcon->ToolTip(), stopped);
  // The single entry comes from the first, successful start.
  EXPECT_EQ(dialog->m_browsed.size(), 1u) << "no browser for the failed start";
  Close(dialog);
}

TEST_F(GuiTray, MinimiseHidesAndDoubleClickBringsTheSameWindowBack) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->Activate(L"外网设置");
  // A map notice that comes after the hide would show the window again; the
  // window manager focuses the window only after it was mapped.
  ASSERT_TRUE(guitest::PumpUntil([&] { return dialog->IsActive(); }));
  Click(dialog->m_minimizeButton);
  guitest::Pump();
  EXPECT_FALSE(dialog->IsShown());

  wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, dialog->m_taskBarIcon.get());
  dialog->m_taskBarIcon->ProcessEvent(dclick);
  guitest::Pump();
  EXPECT_TRUE(dialog->IsShown());
  EXPECT_TRUE(dialog->m_accountPanel->IsShown()) << "same page as before";
  // A second double click meets a window that is already visible and must leave it so: the action
  // shows the window and does not toggle it.
  dialog->m_taskBarIcon->ProcessEvent(dclick);
  EXPECT_TRUE(dialog->IsShown());
  Close(dialog);
}

TEST_F(GuiApp, ProgramFolderIsTheExecutablesFolderOrTheWorkingOne) {
  const std::string cwd = boost::filesystem::current_path().string();
  // The folder part of the path is used when it exists. A bare name, a folder that does not exist
  // and an empty string give the working folder.
  EXPECT_EQ(ProgramFolder("/usr/bin/env"), "/usr/bin");
  EXPECT_EQ(ProgramFolder("tool"), cwd) << "relative to the working folder";
  EXPECT_EQ(ProgramFolder("/no/such/folder/tool"), cwd);
  EXPECT_EQ(ProgramFolder(""), cwd);
  // The running program is found by the kernel, whatever argv[0] says.
  EXPECT_EQ(ProgramFolder(), boost::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

TEST_F(GuiApp, LogsGoToTheDataFolderWhenTheProgramsFolderIsNotWritable) {
  namespace fs = boost::filesystem;
  // The suffix is added to the data folder's name, which makes a sibling folder and keeps the
  // test's files out of the data folder itself.
  const fs::path work = guitest::DataFolder() + "-logbase";
  fs::create_directories(work / "plain");
  fs::create_directories(work / "configured");
  // The temporary stream creates an empty file and closes it at the end of the statement, so the
  // file exists before the cases run.
  std::ofstream((work / "configured" / "bstlog.ini").string()) << "";
  std::ofstream((work / "a-file").string()) << "";
  const std::string data = guitest::DataFolder();
  // The first two folders can hold logs and are returned as they are. A path under /proc and a
  // path that is a regular file cannot, so both give the data folder.
  const struct {
    fs::path program;
    std::string expected;
  } cases[] = {
      {work / "plain", (work / "plain").string()},
      {work / "configured", (work / "configured").string()},
      {"/proc", data},  // no "logs" can be made there, even by root
      {work / "a-file", data},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogBaseFolder(c.program.string(), data), c.expected) << c.program;
  // Choosing a folder has a side effect: the "logs" folder is created in it.
  EXPECT_TRUE(fs::is_directory(work / "plain" / "logs"));
}

TEST_F(GuiApp, StartWritesTheStartLineBesideTheProgramNotInTheWorkingFolder) {
  // Started from a menu: the working folder is somewhere else entirely.
  namespace fs = boost::filesystem;
  const fs::path work = guitest::DataFolder() + "-work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so the old one is restored as soon as the
  // start is done; the windows of other tests show it as their default folder.
  fs::current_path(work);
  const fs::path logs = fs::read_symlink("/proc/self/exe").parent_path() / "logs";
  // Earlier runs log to the same place. With their files removed, the start line found below must
  // come from this start.
  fs::remove_all(logs);
  // Called directly, so the program's start code runs without its main loop and leaves a real main
  // window behind, which the test closes at the end.
  ASSERT_TRUE(wxGetApp().OnInit());
  fs::current_path(before);
  MainDialog* dialog = wxGetApp().m_mainDialog;
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->IsShown());
  EXPECT_EQ(wxGetApp().GetTopWindow(), dialog);
  EXPECT_EQ(wxGetApp().GetAppName(), wxS("Fendrel"));

  // Lines may still be waiting in the logger, so they are forced out before the files are read.
  Logger::flush();
  std::string log;
  // The log file's name is not relied on: the contents of all entries are joined and searched
  // together. A missing folder would make the iterator throw.
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path().string());
    std::stringstream text;
    text << in.rdbuf();
    log += text.str();
  }
  EXPECT_NE(log.find("start--server.."), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(work / "logs"));
  Close(dialog);
  // The pointer is read from the application again, since the local one is dangling after Close.
  // It must have been cleared when the window was destroyed.
  EXPECT_EQ(wxGetApp().m_mainDialog, nullptr);
}

} // namespace
