// The main window: shared folder, port, start and stop of the web file
// server, external sharing switch, account page and status line.
#pragma once

#include "gui/QrWindow.h"
#include "gui/proxyClientGUI.h"

#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <memory>
#include <string>

class FileServerThread;
class JsonConfig;
class MyTaskBarIcon;
class wxThreadEvent;

class MainDialog : public CorvaneDialogBase {
public:
  static const int ID_OPEN_URL_TIMER;
  // Polls for the end of modal dialogs that an exit closed.
  static const int ID_EXIT_TIMER;

  MainDialog();
  ~MainDialog() override;

  // Service and exit paths; all on the GUI thread.
  void start_server();
  void stop_server();
  void clean();
  void __OnServerExit();

  // Validates the port field and stores it; false after telling the user why.
  bool SetServerPort_();
  // Opens the external address in the browser three seconds from now.
  void StartDelayOpenUrlTimer();
  // Sets the external-sharing box and its setting without raising an event.
  void Set_Proxy_checkbox_value(bool value);

  // External sharing. The start downloads and checks the plugin first when
  // there is none, with a progress dialog the user can cancel; a failed or
  // cancelled download unticks the switch.
  bool start_proxy_service();
  bool download_and_depress_proxy_plugins();
  void stop_proxy_service();

  // Whether the service runs, for the window and its tests.
  bool IsServerRunning() const { return static_cast<bool>(m_fileServerThread); }

  // Handlers.
  void OnMyTreeItemActived(wxTreeEvent& event) override;
  void OnServerStart(wxCommandEvent& event) override;
  void OnServerStop(wxCommandEvent& event) override;
  void OnGuiMinimize(wxCommandEvent& event) override;
  void OnServerExit(wxCommandEvent& event) override;
  void OnServerPortReset(wxCommandEvent& event) override;
  void OnCheckProxySwitch(wxCommandEvent& event) override;
  void OnProxyRelogin(wxCommandEvent& event) override;
  void OnShowQrWindow(wxHyperlinkEvent& event) override;
  void OnSharePassword(wxHyperlinkEvent& event) override;
  void OnCheckUploadSwitch(wxCommandEvent& event) override;
  void OnCheckThumbnailSwitch(wxCommandEvent& event) override;

  // Opens the phone access window, or raises the open one.
  QrWindow* ShowQrWindow();

  void OnClose(wxCloseEvent& event);
  void OnDelayOpenUrlTimer(wxTimerEvent& event);
  void OnExitTimer(wxTimerEvent& event);
  void OnThreadUpdate(wxThreadEvent& event);

  // Used by the server thread.
  JsonConfig* config() const { return m_config; }
  // The shared folder as the picker's text field shows it.
  wxString SharedFolder() const;
  // Shows an account name on the account page, ellipsized when it does not
  // fit there; the whole name is its tooltip.
  void SetUserNameValue(const wxString& name);

  // The local address for browsers and phones: the host's IPv4 address, an
  // interface's when that is a loopback address, or 127.0.0.1.
  static wxString LocalAddress();

protected:
  // Opens `url` in the user's default browser; tests watch it here.
  virtual void LaunchBrowser(const wxString& url);

  std::shared_ptr<MyTaskBarIcon> m_taskBarIcon;
  JsonConfig* m_config = nullptr;
  wxCriticalSection m_serverLock;
  std::shared_ptr<FileServerThread> m_fileServerThread;
  wxTimer* m_openUrlTimer = nullptr;

private:
  // Set while the plugin download runs: the flag its progress function
  // answers to. Setting it cancels the download.
  std::shared_ptr<std::atomic<bool>> m_downloadCancel;
  // An exit asked for while the download loop ran; done once it has ended.
  bool m_exitAfterDownload = false;
  // Runs while an exit waits for the modal dialogs it closed.
  wxTimer m_exitTimer{this, ID_EXIT_TIMER};
  // The phone access window while it exists (hidden or shown).
  wxWeakRef<QrWindow> m_qrWindow;
  // Whether the running service was started with a share password.
  bool m_shareProtected = false;
  // Whether the running service was started with uploads allowed.
  bool m_uploadsOn = false;

  // Uploads (MainDialogUploads.cpp): the box shows the stored setting.
  void LoadUploadSetting();
  // Thumbnails (MainDialogThumbnails.cpp): the box shows the stored setting.
  void LoadThumbnailSetting();
  // True after telling the user: external sharing with uploads needs a
  // share password.
  bool ExternalUploadsRefused();
  // The box's label says whether the running service takes uploads.
  void ShowUploadMark(bool uploadsOn);

  // The addresses the running service is reached at, for the phone access
  // window and the tooltip; waits briefly for a starting server to listen.
  ShareState CurrentShareState();
  void UpdateShareViews();

  // Enables the controls of the stopped state, or of the running state, and
  // sets the icon's tooltip to match.
  void ShowServiceState(bool running);
  // Sets the account page up for the tunnel service, or for none: the
  // service's account rows and links are shown only with one (MainDialogAccount.cpp).
  void SetUpAccountPage();
  void ShowAccountPage();
  // Stops a server that failed (could not listen) and shows why.
  void ShowServerFailure(const wxString& text);
  // Sizes the window for the larger of its two pages, as the sizers ask.
  void FitToPages();
  // Lays the account page out again, after a value on it changed.
  void RelayoutAccountPage();

  wxDECLARE_EVENT_TABLE();
};
