// The main window.
#include "gui/MainDialog.h"

#include "common/DataFolder.h"
#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "gui/CorvaneProxyLoginDialg.h"
#include "gui/FileServerThread.h"
#include "gui/LocalAddress.h"
#include "gui/ModalDialogs.h"
#include "gui/MainApp.h"
#include "gui/MyServer.h"
#include "gui/MyTaskBarIcon.h"
#include "gui/MyTreeItemData.h"
#include "gui/NumberText.h"
#include "gui/Pictures.h"
#include "gui/ServerStatusEvent.h"
#include "gui/SharePasswordDialog.h"
#include "gui/ThumbnailSetting.h"
#include "gui/UploadSetting.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sckaddr.h>
#include <wx/utils.h>

#include "net/NetWorkHelper.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <future>

const int MainDialog::ID_OPEN_URL_TIMER = wxNewId();
const int MainDialog::ID_EXIT_TIMER = wxNewId();

namespace {

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

std::string ToUtf8(const wxString& text) { return text.utf8_string(); }

// A version stored by the update answer counts only when it is a JSON number.
bool IsNewerThanThisProgram(const Json::Value& version) {
  return version.isNumeric() && version.asDouble() > http::server2::g_version;
}



} // namespace

wxBEGIN_EVENT_TABLE(MainDialog, CorvaneDialogBase)
  EVT_CLOSE(MainDialog::OnClose)
  EVT_TIMER(MainDialog::ID_OPEN_URL_TIMER, MainDialog::OnDelayOpenUrlTimer)
  EVT_TIMER(MainDialog::ID_EXIT_TIMER, MainDialog::OnExitTimer)
  EVT_THREAD(ID_SERVER_STATUS_EVENT, MainDialog::OnThreadUpdate)
wxEND_EVENT_TABLE()

MainDialog::MainDialog()
    : CorvaneDialogBase(nullptr, wxID_ANY, _(L"CorvaneWeb文件共享服务器"), wxDefaultPosition,
                        wxSize(504, 396), wxDEFAULT_DIALOG_STYLE) {
  const std::string dataFolder = fendrel::user_data_folder();
  m_config = JsonConfig::GetInstance(http::server2::g_program_name, dataFolder.c_str());

  Centre(wxBOTH);

  // The banner is drawn larger than its place: scale it to the laid-out height.
  const int bannerHeight = m_logoBitmap->GetSize().y;
  wxImage banner = Pictures::Banner().ConvertToImage();
  if (bannerHeight > 0 && banner.GetHeight() > bannerHeight)
    banner.Rescale(banner.GetWidth() * bannerHeight / banner.GetHeight(), bannerHeight,
                   wxIMAGE_QUALITY_HIGH);
  m_logoBitmap->SetBitmap(wxBitmap(banner));
  const struct {
    wxBitmapButton* button;
    wxBitmap picture;
  } buttons[] = {
      {m_startButton, Pictures::StartButton()},
      {m_stopButton, Pictures::StopButton()},
      {m_minimizeButton, Pictures::MinimizeButton()},
      {m_exitButton, Pictures::ExitButton()},
  };
  for (const auto& b : buttons) {
    b.button->SetBitmapLabel(b.picture);
    b.button->SetBitmapPosition(wxLEFT);
  }

  const wxIcon icon = Pictures::ProgramIcon();
  SetIcons(Pictures::ProgramIcons());
  m_taskBarIcon = std::make_shared<MyTaskBarIcon>(this);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { ShowQrWindow(); }, MyTaskBarIcon::ID_MENU_QR);
  Bind(wxEVT_MENU, &MainDialog::OnServerExit, this, MyTaskBarIcon::ID_MENU_EXIT);
  Bind(
      wxEVT_MENU,
      [this](wxCommandEvent&) {
        // A window the window manager minimised is hidden too: un-iconize it.
        Iconize(false);
        Show(true);
        Raise();
      },
      MyTaskBarIcon::ID_MENU_SHOW);
  if (!m_taskBarIcon->SetIcon(icon, _(L"Web文件服务器")))
    wxLogError("Could not set icon.");

  // The tunnel service, if any, is known only now that the store is open.
  SetUpAccountPage();

  const wxTreeItemId root = m_navTree->AddRoot(wxS("Root"));
  m_navTree->AppendItem(root, _(L"主界面"), -1, -1, new MyTreeItemData(MyTreeItemData::kServicePage));
  m_navTree->AppendItem(root, _(L"外网设置"), -1, -1, new MyTreeItemData(MyTreeItemData::kAccountPage));

  m_stopButton->Enable(false);
  m_externalUrlLink->Hide();
  LoadUploadSetting();
  LoadThumbnailSetting();

  m_folderPicker->SetPath(InitialFolder());
  ShowFolderEnd();
  m_folderPicker->Bind(wxEVT_DIRPICKER_CHANGED, [this](wxFileDirPickerEvent& event) {
    ShowFolderEnd();
    event.Skip();
  });

  m_statusText->SetLabel(wxEmptyString);
  ShowAddresses(ShareState());

  if (m_config->get_string("start_proxy", "false") == "true")
    m_proxyCheck->SetValue(true);

  m_portText->ChangeValue(FromUtf8(m_config->get_string("port", "7788")));

  FitToPages();
}

void MainDialog::FitToPages() {
  // GTK's fonts and paddings need more room than the design size: the sizers
  // say how much, for either page, so that nothing is cut off at the right.
  // Client sizes: the window manager's frame is not known before it maps.
  const bool accountShown = m_accountPanel->IsShown();
  wxSize need = GetClientSize();
  for (const bool account : {false, true}) {
    m_mainPanel->Show(!account);
    m_accountPanel->Show(account);
    need.IncTo(GetSizer()->ComputeFittingClientSize(this));
  }
  m_mainPanel->Show(!accountShown);
  m_accountPanel->Show(accountShown);
  SetMinClientSize(need);
  SetClientSize(need);
  Layout();
  Centre(wxBOTH);
}

MainDialog::~MainDialog() {
  // Normally already done by the exit path; a window destroyed otherwise must
  // not leave the server running on a thread nobody joins.
  clean();
  if (wxTheApp && wxGetApp().m_mainDialog == this)
    wxGetApp().m_mainDialog = nullptr;
}

wxString MainDialog::SharedFolder() const {
  // What the user typed, even before the picker has taken it over.
  if (const wxTextCtrl* text = m_folderPicker->GetTextCtrl())
    return text->GetValue();
  return m_folderPicker->GetPath();
}

void MainDialog::SetUserNameValue(const wxString& name) {
  m_userNameValue->SetLabel(name);
  m_userNameValue->SetToolTip(name);
  RelayoutAccountPage();
}

void MainDialog::RelayoutAccountPage() {
  m_accountPanel->Layout();
  Layout();
}

void MainDialog::LaunchBrowser(const wxString& url) { wxLaunchDefaultBrowser(url); }

void MainDialog::ShowServiceState(bool running) {
  m_stopButton->Enable(running);
  for (wxWindow* control : std::initializer_list<wxWindow*>{
           m_startButton, m_portText, m_portSetButton, m_proxyCheck, m_folderPicker,
           m_accountSettingsButton, m_uploadCheck, m_thumbnailCheck})
    control->Enable(!running);
  ShowFolderEnd();

  wxString tooltip = _(L"Web文件服务器");
  if (running)
    tooltip += wxString::Format(_(L" - 服务运行中,端口%s"), m_portText->GetValue());
  if (m_taskBarIcon && m_taskBarIcon->IsIconInstalled())
    m_taskBarIcon->SetIcon(Pictures::ProgramIcon(), tooltip);
}

wxString MainDialog::LocalAddress() {
  wxIPV4address address;
  std::string dotted;
  if (address.Hostname(wxGetFullHostName()))
    dotted = ToUtf8(address.IPAddress());
  return FromUtf8(fendrel::choose_share_address(dotted, fendrel::interface_addresses()));
}

void MainDialog::ShowServerFailure(const wxString& text) {
  clean();
  ShowServiceState(false);
  m_statusText->SetLabel(text);
  MarkStatus(true);
  m_statusSizer->Layout();
  // The stop queues messages of its own: the failure must stay readable.
  CallAfter([this, text] {
    m_statusText->SetLabel(text);
    MarkStatus(true);
    m_statusSizer->Layout();
  });
}

void MainDialog::OnServerStart(wxCommandEvent&) {
  if (m_config->get_json("forcedUpdate").isBool() && m_config->get_json("forcedUpdate").asBool() &&
      IsNewerThanThisProgram(m_config->get_json("currentVersion"))) {
    const wxString text = wxString::Format(_(L"软件版本过低,需要更新才能使用!\n更新地址:%s"),
                                           FromUtf8(m_config->get_string("updateUrl", "")));
    wxMessageBox(text, _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }

  // A typed folder that cannot be shared is refused before anything is stored.
  const wxString folder = SharedFolder();
  if (FolderRefused(folder))
    return;
  if (ExternalUploadsRefused())
    return;

  wxBusyCursor busy;
  m_config->set_json("root_doc", Json::Value(ToUtf8(folder)));
  if (!SetServerPort_())
    return;

  start_server();
  if (!m_fileServerThread)
    return;  // told the user already; nothing runs
  // Only a listening server may send the browser there: the port may belong
  // to another program.
  if (m_fileServerThread->WaitUntilListening(std::chrono::seconds(10)) == 0) {
    ShowServerFailure(ListenFailureText(m_portText->GetValue()));
    return;
  }
  ShowServiceState(true);

  if (m_config->get_string("start_proxy", "false") == "true")
    start_proxy_service();
  // A forced update may have stopped the service while the plugin came in.
  if (!m_fileServerThread) {
    ShowServiceState(false);
    return;
  }

  const wxString port = FromUtf8(m_config->get_string("port", "7788"));
  LaunchBrowser(wxString::Format(wxS("http://%s:%s"), LocalAddress(), port));
  // The server was given the stored password as it was built just now.
  m_shareProtected = m_fileServerThread && SharePasswordDialog::PasswordIsSet(m_config);
  m_uploadsOn = m_fileServerThread && UploadsAllowed(m_config);
  UpdateShareViews();
}

void MainDialog::start_server() {
  if (m_fileServerThread) {
    wxMessageBox(_(L"服务器已经在运行!"), _(L"提示"), wxOK | wxCENTRE, nullptr);
    return;
  }

  wxCriticalSectionLocker lock(m_serverLock);
  try {
    m_fileServerThread = std::make_shared<FileServerThread>(this);
  } catch (const std::exception&) {
    m_fileServerThread.reset();
    wxMessageBox(_(L"启动服务器失败！"), _(L"提示"), wxOK | wxCENTRE, nullptr);
    return;
  }

  // Neither waits: the script is registered and the answer handled on the
  // download thread.
  MyServer* server = m_fileServerThread->m_server.get();
  server->add_extern_file_to_cache("fendrelJs", "/scripts/customer.js");
  server->request_need_update(
      boost::bind(&MyServer::check_update_callback, server, boost::placeholders::_1));

  try {
    m_fileServerThread->StartThread();
  } catch (const std::exception&) {
    // Out of threads: nothing runs, so the window stays in a usable state.
    m_fileServerThread.reset();
    wxMessageBox(_(L"启动服务器失败！"), _(L"提示"), wxOK | wxCENTRE, nullptr);
    return;
  }
  // The start message is queued by now; shown here, it cannot land after a
  // status the tunnel start sets directly (a download cancelled at once).
  wxTheApp->ProcessPendingEvents();
}

void MainDialog::stop_server() {
  {
    wxCriticalSectionLocker lock(m_serverLock);
    if (m_fileServerThread)
      m_fileServerThread->StopServer();
  }
  if (m_fileServerThread)
    m_fileServerThread->JoinThread();
  m_fileServerThread.reset();
}

void MainDialog::clean() {
  delete m_openUrlTimer;
  m_openUrlTimer = nullptr;
  stop_server();
  m_fileServerThread.reset();
}

void MainDialog::OnServerStop(wxCommandEvent&) {
  wxBusyCursor busy;
  clean();
  ShowServiceState(false);
  m_shareProtected = false;
  m_uploadsOn = false;
  UpdateShareViews();
}

void MainDialog::__OnServerExit() {
  if (m_downloadCancel) {
    // The plugin download loop is further up this stack and uses the window:
    // end it, and exit once it has returned.
    *m_downloadCancel = true;
    m_exitAfterDownload = true;
    return;
  }
  if (ModalDialogRunning()) {
    // Asked for from the notification menu while a modal dialog is open:
    // close it, and exit once its loop has returned to whoever opened it.
    EndOpenModalDialogs();
    if (!m_exitTimer.IsRunning())
      m_exitTimer.Start(50);
    return;
  }
  m_exitTimer.Stop();
  wxBusyCursor busy;
  clean();
  m_config->save();
  Destroy();
}

void MainDialog::OnServerExit(wxCommandEvent&) { __OnServerExit(); }

void MainDialog::OnExitTimer(wxTimerEvent&) {
  if (!ModalDialogRunning())
    __OnServerExit();
}

void MainDialog::OnClose(wxCloseEvent&) { __OnServerExit(); }

void MainDialog::OnGuiMinimize(wxCommandEvent&) {
  // Without a notification area a hidden window could never come back.
  if (wxTaskBarIcon::IsAvailable() && m_taskBarIcon && m_taskBarIcon->IsIconInstalled())
    Show(false);
  else
    Iconize(true);
}

bool MainDialog::SetServerPort_() {
  const std::string text = ToUtf8(m_portText->GetValue());
  long long port = 0;
  if (!IsWholeNumberText(text)) {
    wxMessageBox(_(L"端口号必须是整数"), _(L"提示"), wxOK | wxCENTRE, nullptr);
    return false;
  }
  if (!ParseWholeNumber(text, &port) || port < 10 || port > 65535) {
    wxMessageBox(_(L"端口号要求在10-65535之间"), _(L"提示"), wxOK | wxCENTRE, nullptr);
    return false;
  }
  // Stored without sign or leading zeros: "+80" would make no usable address.
  const std::string canonical = std::to_string(port);
  if (canonical != text)
    m_portText->ChangeValue(canonical);
  m_config->set_json("port", Json::Value(canonical));
  m_config->save();
  return true;
}

void MainDialog::OnServerPortReset(wxCommandEvent&) { SetServerPort_(); }

void MainDialog::StartDelayOpenUrlTimer() {
  delete m_openUrlTimer;
  m_openUrlTimer = new wxTimer(this, ID_OPEN_URL_TIMER);
  m_openUrlTimer->StartOnce(3000);
}

void MainDialog::OnDelayOpenUrlTimer(wxTimerEvent&) {
  LaunchBrowser(FromUtf8(m_config->get_string("www", "none")));
}

void MainDialog::Set_Proxy_checkbox_value(bool value) {
  m_proxyCheck->SetValue(value);
  m_config->set_json("start_proxy", Json::Value(value ? "true" : "false"));
}

void MainDialog::OnCheckProxySwitch(wxCommandEvent&) {
  wxBusyCursor busy;
  if (m_proxyCheck->GetValue()) {
    m_config->set_json("start_proxy", Json::Value("true"));
    if (m_fileServerThread)
      start_proxy_service();
  } else {
    m_config->set_json("start_proxy", Json::Value("false"));
  }
}

bool MainDialog::start_proxy_service() {
  const std::shared_ptr<FileServerThread> service = m_fileServerThread;
  if (!service || !service->m_server)
    return false;
  MyServer& server = *service->m_server;
  if (server.proxy_running()) {
    wxMessageBox(_(L"服务已经在运行!"), _(L"提示"), wxOK | wxCENTRE, nullptr);
    return false;
  }
  // Said before any download: no private data folder, a plugin that is not
  // the user's own, or no plugin and no service to provide one.
  const std::string obstacle = server.external_obstacle();
  if (!obstacle.empty()) {
    m_statusText->SetLabel(FromUtf8(obstacle));
    MarkStatus(true);
    m_statusSizer->Layout();
    Set_Proxy_checkbox_value(false);
    return false;
  }
  if (!server.proxy_plugins_exist()) {
    if (!download_and_depress_proxy_plugins()) {
      Set_Proxy_checkbox_value(false);
      return false;
    }
    // A forced update may have stopped the service while the download ran.
    if (m_fileServerThread != service)
      return false;
  }
  m_externalUrlLink->Hide();
  m_externalBoxSizer->Layout();
  return server.startProxyClient();
}

void MainDialog::stop_proxy_service() {
  wxCriticalSectionLocker lock(m_serverLock);
  if (m_fileServerThread && m_fileServerThread->m_server)
    m_fileServerThread->m_server->stopProxyClient();
}

void MainDialog::OnThreadUpdate(wxThreadEvent& event) {
  m_statusText->SetLabel(event.GetString());
  const int code = event.GetInt();
  const long value = event.GetExtraLong();
  // Every report carries 0 when all went well.
  MarkStatus(value != 0);
  if (code == 0 && value == SERVER_STATUS_FAILED) {
    // The running server ended by itself: the window goes back to stopped.
    // A failure of a server already stopped only leaves its text.
    if (m_fileServerThread && m_fileServerThread->Failed())
      ShowServerFailure(event.GetString());
  } else if (code == 8) {
    const wxString www = FromUtf8(m_config->get_string("www", ""));
    m_externalUrlLink->SetLabel(www);
    m_externalUrlLink->SetURL(www);
    m_externalUrlLink->Show();
    m_externalBoxSizer->Layout();
    StartDelayOpenUrlTimer();
  } else if (code == 10) {
    const wxString updateUrl = FromUtf8(m_config->get_string("updateUrl", ""));
    if (value == 0) {
      wxMessageBox(wxString::Format(_(L"%s\n更新地址:%s"), event.GetString(), updateUrl),
                   _(L"信息"), wxOK | wxICON_INFORMATION | wxCENTRE, this);
    } else {
      wxCommandEvent stop(wxEVT_BUTTON, ID_STOP_BUTTON);
      OnServerStop(stop);
      wxMessageBox(wxString::Format(_(L"软件版本过低,需要更新才能使用!\n更新地址:%s"), updateUrl),
                   _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
    }
  } else if (code == 7 && value == 60) {
    m_statusText->SetLabel(_(L"外网共享失败:插件不兼容,请重启重试。"));
  }
  m_statusSizer->Layout();
  // A start, a failure to listen, a stop or a tunnel connection.
  UpdateShareViews();
}

ShareState MainDialog::CurrentShareState() {
  ShareState state;
  const std::shared_ptr<FileServerThread> service = m_fileServerThread;
  if (!service)
    return state;
  // Binding takes moments; a server that gave up or stops answers at once.
  const unsigned short port = service->WaitUntilListening(std::chrono::milliseconds(2000));
  if (port == 0)
    return state;
  state.localUrl = QrWindow::ShareUrl(m_config->get_string("address", "0.0.0.0"), port,
                                      LocalAddress());
  if (m_externalUrlLink->IsShown())
    state.externalUrl = m_externalUrlLink->GetURL();
  state.passwordNeeded = m_shareProtected;
  state.uploadsAllowed = m_uploadsOn;
  for (const std::string& url : NetworkShareUrls(port))
    state.lanUrls.push_back(FromUtf8(url));
  return state;
}

void MainDialog::UpdateShareViews() {
  const ShareState state = CurrentShareState();
  if (m_taskBarIcon)
    m_taskBarIcon->SetShareProtected(state.passwordNeeded);
  if (m_taskBarIcon)
    m_taskBarIcon->SetUploadsAllowed(state.uploadsAllowed);
  ShowUploadMark(state.uploadsAllowed);
  ShowAddresses(state);
  // The main page says it too, where the password is set.
  const wxString passwordLabel = state.passwordNeeded ? _(L"已设访问密码") : _(L"访问密码");
  if (m_sharePasswordLink->GetLabel() != passwordLabel) {
    m_sharePasswordLink->SetLabel(passwordLabel);
    m_sharePasswordLink->GetContainingSizer()->Layout();
  }
  if (m_qrWindow)
    m_qrWindow->ShowState(state);
}

QrWindow* MainDialog::ShowQrWindow() {
  if (!m_qrWindow)
    m_qrWindow = new QrWindow(this);
  m_qrWindow->ShowState(CurrentShareState());
  m_qrWindow->Show();
  m_qrWindow->Raise();
  return m_qrWindow;
}

void MainDialog::OnShowQrWindow(wxHyperlinkEvent&) { ShowQrWindow(); }

void MainDialog::OnSharePassword(wxHyperlinkEvent&) {
  SharePasswordDialog dialog(this, m_config,
                             [this](const std::string& password) { return ApplySharePassword(password); });
  dialog.ShowModal();
}

void MainDialog::OnMyTreeItemActived(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  // The tree also reports selections while it is torn down.
  if (!item.IsOk() || IsBeingDeleted())
    return;
  const auto* data = static_cast<MyTreeItemData*>(m_navTree->GetItemData(item));
  const int page = data ? data->m_page : 0;
  if (page == MyTreeItemData::kServicePage) {
    m_mainPanel->Show();
    m_accountPanel->Hide();
  } else if (page == MyTreeItemData::kAccountPage) {
    m_mainPanel->Hide();
    ShowAccountPage();
    m_accountPanel->Show();
  }
  Layout();
}

void MainDialog::OnProxyRelogin(wxCommandEvent&) {
  CorvaneProxyLoginDialg dialog(this, wxID_ANY, _(L"Tunvio用户设置"));
  if (dialog.ShowModal() != wxID_OK)
    return;
  // Saved with the store's next save, the password in its protected form.
  const wxString name = dialog.GetAccountName();
  m_config->set_json("username", Json::Value(ToUtf8(name)));
  m_config->set_json("password", Json::Value(ToUtf8(dialog.GetAccountPassword())));
  SetUserNameValue(name);
}
