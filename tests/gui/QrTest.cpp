// The phone access window and the share password dialog in real windows: the
// QR codes are read back from screenshots with zbarimg, the copy buttons
// through the clipboard, the password from the settings file.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "gui/FileServerThread.h"
#include "gui/MyServer.h"
#include "gui/MyTaskBarIcon.h"
#include "gui/QrWindow.h"
#include "gui/ServerStatusEvent.h"
#include "gui/SharePasswordDialog.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <boost/filesystem.hpp>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Drives the main window, its QR window and the password dialog with synthetic clicks and events,
// then checks what a user would get: codes decoded from screenshots, clipboard text, labels and
// HTTP answers. Data passes through the settings that Store() hands out: a test stores a value,
// starts the service or posts a status event, pumps the event loop and reads the controls. Modal
// dialogs are answered by a responder, which has to be set before the click that opens them and
// cleared afterwards. The initialiser runs Install during static initialisation, before main; the
// comma operator merely turns that call into a bool.
const bool installed = (guitest::Install(false), true);

// Values set through this object count without a trip through the file: a password stored here
// with set_json protects the next start.
JsonConfig* Store() {
  return JsonConfig::GetInstance(http::server2::g_program_name, guitest::DataFolder().c_str());
}

// The main window with the two links of the service page reachable.
class QrDialog : public TestableDialog {
public:
  using MainDialog::m_qrLink;
  using MainDialog::m_sharePasswordLink;
};

// Hands a ready-made event to the link instead of imitating the mouse. HandleWindowEvent runs the
// handlers before it returns, so a modal dialog opened by the link is already over when this
// function ends.
void ClickLink(wxHyperlinkCtrl* link) {
  wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
  link->HandleWindowEvent(event);
}

// What `command` writes on standard output, line by line.
std::vector<std::string> OutputLines(const std::string& command) {
  // pclose is the deleter, so the pipe is closed on every way out. unique_ptr doesn't call it for
  // null, and a failed popen then gives an empty list.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::vector<std::string> lines;
  char line[4096];
  // fgets stops at a newline or a full buffer, so a line longer than 4095 bytes would come back as
  // several entries.
  while (pipe && std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    // Line ends go and blank lines are dropped: "a\r\n\nb\n" gives "a" and "b".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (!text.empty())
      lines.push_back(text);
  }
  return lines;
}

// The texts of every QR code zbarimg finds in a screenshot of `window`, sorted.
std::vector<std::string> ScreenCodes(wxWindow* window, const std::string& name) {
  // Without the reader every "no code" would pass unseen.
  EXPECT_FALSE(OutputLines("command -v zbarimg").empty()) << "zbarimg (zbar-tools) is missing";
  guitest::SaveScreenshot(window, name);
  // The same name has to lead to the file that SaveScreenshot has just written. The path goes into
  // a shell command between single quotes, so neither it nor the name may contain one.
  const std::string png = std::string(FENDREL_BINARY_DIR) + "/artifacts/" + name + ".png";
  // Every symbology is switched off first and only QR codes back on, so nothing else in the window
  // can be taken for a barcode. With --raw the bare content is printed, without a type prefix, and
  // can be compared with an address directly.
  std::vector<std::string> codes =
      OutputLines("zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + png + "' 2>/dev/null");
  // Sorting frees the tests from the order in which the reader happens to find the codes.
  std::sort(codes.begin(), codes.end());
  return codes;
}

// The two marker texts keep a clipboard that can't be opened, or holds no text, from looking like
// an empty string in a failed comparison.
wxString ClipboardText() {
  wxClipboardLocker locker;
  if (!locker)
    return wxS("<no clipboard>");
  wxTextDataObject data;
  if (!wxTheClipboard->GetData(data))
    return wxS("<nothing>");
  return data.GetText();
}

void SetClipboardText(const wxString& text) {
  wxClipboardLocker locker;
  // wxClipboardLocker can be tested only through its operator!, hence the double negation. A
  // failure here leaves this helper, not the calling test.
  ASSERT_FALSE(!locker);
  // The clipboard takes ownership of the data object, so it must not be deleted here.
  wxTheClipboard->SetData(new wxTextDataObject(text));
}

class GuiQr : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder name is deliberately not ASCII: it has to survive the way through the picker and
    // the settings, which is why SetPath below is given a string converted with FromUTF8.
    m_folder = boost::filesystem::path(guitest::DataFolder()) / "共享";
    boost::filesystem::create_directories(m_folder);
    // This listening address and the host in m_url must agree, since the decoded codes are
    // compared with m_url.
    guitest::WriteSettings(R"({"address":"127.0.0.1"})");
    // Empties the record of dialogs, because the tests count entries from zero.
    guitest::TakeDialogs();
    m_port = guitest::FreePort();
    m_url = "http://127.0.0.1:" + std::to_string(m_port) + "/";
    m_dialog = new QrDialog;
    m_dialog->Show();
    m_dialog->m_folderPicker->SetPath(wxString::FromUTF8(m_folder.string()));
    m_dialog->m_portText->ChangeValue(std::to_string(m_port));
  }

  void TearDown() override {
    // A responder still set here would hold references to locals of a test that has ended.
    guitest::SetDialogResponder(nullptr);
    // Destroy only schedules the deletion of a top-level window; the pump after it lets the
    // deletion happen before the next test builds its own.
    m_dialog->Destroy();
    guitest::Pump();
  }

  void Start() {
    Click(m_dialog->m_startButton);
    // Checked first because the next line goes through m_fileServerThread. A failed ASSERT in this
    // helper ends only the helper, and the test carries on after the call.
    ASSERT_TRUE(m_dialog->IsServerRunning());
    ASSERT_EQ(m_dialog->m_fileServerThread->m_server->wait_until_listening(std::chrono::seconds(10)),
              m_port);
    // Lets the events of the start reach the windows, so that callers can read labels and take
    // screenshots straight away.
    guitest::Pump();
  }

  void Stop() {
    Click(m_dialog->m_stopButton);
    guitest::Pump();
  }

  // The phone access window among the main window's children, or null.
  QrWindow* OpenQrWindow() {
    for (wxWindow* child : m_dialog->GetChildren())
      if (auto* window = dynamic_cast<QrWindow*>(child))
        return window;
    return nullptr;
  }

  void ExpectStopped(QrWindow* window) {
    EXPECT_TRUE(window->m_statusText->GetLabel().Contains(L"服务已停止"))
        << window->m_statusText->GetLabel().utf8_string();
    EXPECT_TRUE(window->m_localUrlText->GetValue().empty());
    // IsShownOnScreen is also false when a parent is hidden, so this holds whether the field
    // itself or the panel around it was taken away. IsShown below looks at the control's own flag
    // alone.
    EXPECT_FALSE(window->m_localUrlText->IsShownOnScreen());
    EXPECT_FALSE(window->m_passwordText->IsShown());
  }

  boost::filesystem::path m_folder;
  unsigned short m_port = 0;
  std::string m_url;
  QrDialog* m_dialog = nullptr;
};

// From the tray menu while stopped, then through a start, a tunnel
// connection and a stop: the codes on screen are always the live addresses.
TEST_F(GuiQr, CodesOnScreenFollowTheService) {
  // The event goes straight to the icon's handler, so no menu has to be opened in a notification
  // area.
  wxCommandEvent menu(wxEVT_MENU, MyTaskBarIcon::ID_MENU_QR);
  m_dialog->m_taskBarIcon->ProcessEvent(menu);
  QrWindow* window = OpenQrWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->IsShown());
  EXPECT_EQ(window->GetTitle(), L"手机扫码访问");
  ExpectStopped(window);
  EXPECT_TRUE(ScreenCodes(window, "qr-stopped").empty()) << "no code while stopped";

  Start();
  EXPECT_EQ(window->m_localUrlText->GetValue().utf8_string(), m_url);
  EXPECT_FALSE(window->m_externalUrlText->IsShownOnScreen()) << "no tunnel yet";
  EXPECT_EQ(ScreenCodes(window, "qr-window"), std::vector<std::string>{m_url});
  EXPECT_NE(guitest::HttpGet(m_port, "/").find("200 OK"), std::string::npos)
      << "the code leads to the running share";

  const std::string external = "http://share.example.test:8080/";
  // The address has to be stored before the event is posted. The next test posts a text without
  // any address and the window still shows the right one, so it comes from "www" and not from the
  // message.
  Store()->set_json("www", Json::Value(external));
  PostServerStatus(m_dialog, 8, 0, L"外网共享成功,地址:" + wxString(external));
  ASSERT_TRUE(guitest::PumpUntil([&] { return window->m_externalUrlText->IsShownOnScreen(); }));
  EXPECT_EQ(window->m_externalUrlText->GetValue().utf8_string(), external);
  EXPECT_EQ(ScreenCodes(window, "qr-window-external"),
            (std::vector<std::string>{m_url, external})) << "sorted";

  Stop();
  ExpectStopped(window);
  EXPECT_FALSE(window->m_externalUrlText->IsShownOnScreen());
  EXPECT_TRUE(ScreenCodes(window, "qr-stopped-again").empty());

  // Opening it again raises the same window rather than a second one.
  EXPECT_EQ(m_dialog->ShowQrWindow(), window);
}

TEST_F(GuiQr, LinkOpensTheWindowWhoseCopyButtonsFillTheClipboard) {
  Start();
  ClickLink(m_dialog->m_qrLink);
  QrWindow* window = OpenQrWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->IsShown());

  // Different text goes in first, so an address left on the clipboard earlier can't make the copy
  // check pass.
  SetClipboardText(wxS("something else"));
  Click(window->m_localCopyButton);
  EXPECT_EQ(ClipboardText().utf8_string(), m_url);

  // The port differs from the one in the test above, so a "www" value left over from there would
  // be noticed.
  const std::string external = "http://share.example.test:9090/";
  Store()->set_json("www", Json::Value(external));
  PostServerStatus(m_dialog, 8, 0, wxS("connected"));
  ASSERT_TRUE(guitest::PumpUntil([&] { return window->m_externalUrlText->IsShownOnScreen(); }));
  Click(window->m_externalCopyButton);
  EXPECT_EQ(ClipboardText().utf8_string(), external);
}

// The address a phone is shown for each listening address of the server.
TEST(QrWindowAddress, WildcardsBecomeTheHostsAddressOthersStay) {
  // The three wildcard forms, the empty string among them, take the host address given as third
  // argument; a specific address is kept. An IPv6 address needs brackets to keep its colons apart
  // from the port: "::1" with 8080 becomes "[::1]:8080", and a zone such as "%eth0" stays inside
  // them.
  const struct {
    const char* listen;
    const char* expected;
  } cases[] = {
      {"0.0.0.0", "http://192.168.7.9:8080/"},
      {"", "http://192.168.7.9:8080/"},
      {"::", "http://192.168.7.9:8080/"},
      {"127.0.0.1", "http://127.0.0.1:8080/"},
      {"10.1.2.3", "http://10.1.2.3:8080/"},
      {"::1", "http://[::1]:8080/"},
      {"fe80::1%eth0", "http://[fe80::1%eth0]:8080/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QrWindow::ShareUrl(c.listen, 8080, wxS("192.168.7.9")).utf8_string(), c.expected)
        << c.listen;
}

// Fills the password dialog, presses one of its buttons and lets every
// message box it raises be answered.
struct PasswordInput {
  wxString password;
  wxString confirm;
  // The values index the buttons array in UsePasswordDialog, so both must keep the same order: kOk
  // is 0, kClear 1 and kCancel 2.
  enum Button { kOk, kClear, kCancel } button;
};

// Returns the dialogs in the order they appeared: the password dialog first, then any message box
// its button raised. stateShown, if given, receives the state line as it was before the input was
// typed.
std::vector<guitest::ShownDialog> UsePasswordDialog(QrDialog* dialog, const PasswordInput& input,
                                                    wxString* stateShown = nullptr) {
  guitest::SetDialogResponder([&](wxDialog& shown) {
    // A message box raised by the click below comes through this same responder while the outer
    // call is still active. It fails the cast and is answered with OK.
    auto* passwordDialog = dynamic_cast<SharePasswordDialog*>(&shown);
    if (!passwordDialog)
      return wxID_OK;
    if (stateShown)
      *stateShown = passwordDialog->m_stateText->GetLabel();
    EXPECT_TRUE(passwordDialog->m_passwordText->GetValue().empty()) << "never shown again";
    EXPECT_TRUE(passwordDialog->m_passwordText->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(passwordDialog->m_confirmText->HasFlag(wxTE_PASSWORD));
    passwordDialog->m_passwordText->ChangeValue(input.password);
    passwordDialog->m_confirmText->ChangeValue(input.confirm);
    wxButton* buttons[] = {passwordDialog->m_okButton, passwordDialog->m_clearButton,
                           passwordDialog->m_cancelButton};
    Click(buttons[input.button]);
    // The button's handler has already run inside Click, so a password saved by kOk stays saved
    // although the dialog is answered with cancel.
    return wxID_CANCEL;
  });
  ClickLink(dialog->m_sharePasswordLink);
  guitest::SetDialogResponder(nullptr);
  return guitest::TakeDialogs();
}

TEST_F(GuiQr, PasswordDialogStoresProtectedClearsAndRefusesAMismatch) {
  // The ASCII tail lets the file be searched for "s3cret" below, a part that JSON escaping of the
  // Chinese characters could not alter.
  const std::string password = "暗号-s3cret";
  const wxString wide = wxString::FromUTF8(password.c_str());
  wxString state;

  auto shown = UsePasswordDialog(m_dialog, {wide, wide, PasswordInput::kOk}, &state);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].caption, L"访问密码");
  EXPECT_TRUE(shown[1].message.Contains(L"下次启动服务时生效")) << shown[1].message.utf8_string();
  EXPECT_TRUE(state.Contains(L"未设置"));
  EXPECT_EQ(Store()->get_string("share_password", ""), password);
  // The store returns the plain password, while the file must contain the key but not the text.
  const std::string file = guitest::ReadSettings();
  EXPECT_NE(file.find("share_password"), std::string::npos) << "saved at once";
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << "never in the file in the clear";

  // A mismatch and a cancel change nothing; the set password shows only as set.
  const struct {
    // The cancelled input has two equal passwords, so only the button keeps it from being stored.
    // The count includes the password dialog itself: 2 means an error box followed, 1 means none
    // did.
    PasswordInput input;
    size_t dialogs;
  } unchanged[] = {
      {{L"new-one", L"new-two", PasswordInput::kOk}, 2},
      {{L"new-one", L"new-one", PasswordInput::kCancel}, 1},
  };
  for (const auto& c : unchanged) {
    shown = UsePasswordDialog(m_dialog, c.input, &state);
    ASSERT_EQ(shown.size(), c.dialogs);
    if (c.dialogs == 2) {
      EXPECT_TRUE(shown[1].style & wxICON_ERROR);
    }
    EXPECT_TRUE(state.Contains(L"已设置"));
    EXPECT_FALSE(state.Contains(wide));
    EXPECT_EQ(Store()->get_string("share_password", ""), password);
  }

  // Clearing, by the button or by an empty password, stores an empty one.
  for (const auto button : {PasswordInput::kClear, PasswordInput::kOk}) {
    // Set again in each round, because the round before has cleared it.
    Store()->set_json("share_password", Json::Value(password));
    UsePasswordDialog(m_dialog, {L"", L"", button});
    // Tells a stored empty string from a missing key, as does the "unset" default on the next
    // line.
    EXPECT_TRUE(Store()->get_json("share_password").isString());
    EXPECT_EQ(Store()->get_string("share_password", "unset"), "");
    // Opened once more and cancelled, just to read the state line after the clearing.
    UsePasswordDialog(m_dialog, {L"", L"", PasswordInput::kCancel}, &state);
    EXPECT_TRUE(state.Contains(L"未设置"));
  }
}

// The window and the tooltip say "protected" exactly while the running
// service was started with a password, and the server agrees.
TEST_F(GuiQr, ProtectedOnlyWhileTheRunningServiceHasAPassword) {
  QrWindow* window = m_dialog->ShowQrWindow();
  const wxString plainTip = m_dialog->m_taskBarIcon->ToolTip();
  // The protected round comes first, so the second also shows that the same windows lose every
  // sign of the password.
  for (const bool withPassword : {true, false}) {
    Store()->set_json("share_password", Json::Value(withPassword ? "pw-123" : ""));
    Start();
    const std::string answer = guitest::HttpGet(m_port, "/");
    // Both sides are bools: with a password the plain request must not get "200 OK", without one
    // it must.
    EXPECT_EQ(answer.find("200 OK") == std::string::npos, withPassword) << answer.substr(0, 40);
    EXPECT_EQ(window->m_passwordText->IsShown(), withPassword);
    EXPECT_EQ(window->m_statusText->GetLabel().Contains(L"已设密码"), withPassword);
    EXPECT_EQ(m_dialog->m_taskBarIcon->ToolTip().EndsWith(L"(已设密码)"), withPassword)
        << m_dialog->m_taskBarIcon->ToolTip().utf8_string();
    EXPECT_EQ(m_dialog->m_sharePasswordLink->GetLabel(), withPassword ? L"已设访问密码" : L"访问密码");
    if (withPassword) {
      // Hidden so that it can't cover the main window in the picture, and shown again because
      // ScreenCodes needs it on screen.
      window->Hide();
      guitest::Pump();
      guitest::SaveScreenshot(m_dialog, "main-window-protected");
      window->Show();
      guitest::Pump();
    }
    // The code is the same in both rounds: the password is not part of the address.
    EXPECT_EQ(ScreenCodes(window, withPassword ? "qr-protected" : "qr-open"),
              std::vector<std::string>{m_url});

    // A password set now applies at the next start only.
    Store()->set_json("share_password", Json::Value(withPassword ? "" : "later"));
    // The settings now say the opposite of what the running service was started with. A refresh
    // that read them would flip the labels here; in the first round the password is gone from the
    // store, yet the window must still say protected.
    PostServerStatus(m_dialog, 0, 0, wxS("status"));
    guitest::Pump();
    EXPECT_EQ(window->m_passwordText->IsShown(), withPassword);
    EXPECT_EQ(m_dialog->m_taskBarIcon->ToolTip().EndsWith(L"(已设密码)"), withPassword);

    Stop();
    EXPECT_FALSE(window->m_passwordText->IsShown());
    EXPECT_EQ(m_dialog->m_sharePasswordLink->GetLabel(), L"访问密码");
    EXPECT_FALSE(m_dialog->m_taskBarIcon->ToolTip().Contains(L"已设密码"));
  }
  EXPECT_EQ(plainTip.Find(L"已设密码"), wxNOT_FOUND);
}

// Other host names are kept in the password dialog, saved on their own, and
// answered from the next start; a name that is not one is refused.
TEST_F(GuiQr, OtherHostNamesAreSavedApartFromThePasswordAndAnsweredAtTheNextStart) {
  // Without a password the requests below can get 200, and the save of the host names has a known
  // value to leave alone.
  Store()->set_json("share_password", Json::Value(""));
  const auto save = [&](const wxString& text) {
    guitest::SetDialogResponder([&](wxDialog& shown) {
      auto* passwordDialog = dynamic_cast<SharePasswordDialog*>(&shown);
      if (!passwordDialog)
        return wxID_OK;
      passwordDialog->m_hostsText->ChangeValue(text);
      Click(passwordDialog->m_hostsButton);
      return wxID_CANCEL;
    });
    ClickLink(m_dialog->m_sharePasswordLink);
    guitest::SetDialogResponder(nullptr);
    return guitest::TakeDialogs();
  };
  auto shown = save(L"files.example.net bad/name");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1].style & wxICON_ERROR);
  EXPECT_TRUE(shown[1].message.Contains(L"bad/name")) << shown[1].message.utf8_string();
  // One bad name refuses the whole list: the valid files.example.net isn't kept either.
  EXPECT_EQ(Store()->get_string("allowed_hosts", ""), "");

  shown = save(L"files.example.net, Photos.Example.net");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1].message.Contains(L"下次启动服务时生效")) << shown[1].message.utf8_string();
  EXPECT_EQ(Store()->get_string("allowed_hosts", ""), "files.example.net, Photos.Example.net");
  EXPECT_EQ(Store()->get_string("share_password", "unset"), "") << "the password is left as it was";

  Start();
  // The list was stored as typed, yet "photos.example.net:7788" matches "Photos.Example.net", so
  // case and port don't count. The loopback address is answered without being listed.
  for (const char* host : {"files.example.net", "photos.example.net:7788", "127.0.0.1"})
    EXPECT_NE(guitest::HttpGet(m_port, "/", host).find("200 OK"), std::string::npos) << host;
  const std::string refused = guitest::HttpGet(m_port, "/", "rebound.example.com");
  // The 33 characters include the carriage return, which pins the end of the status line as well
  // as its start.
  EXPECT_EQ(refused.compare(0, 33, "HTTP/1.1 421 Misdirected Request\r"), 0) << refused.substr(0, 60);
  EXPECT_NE(refused.find("--allow-host"), std::string::npos);
  Stop();
}

} // namespace
