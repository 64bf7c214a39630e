// Window layouts in the style of a form designer: controls, sizers and
// virtual handlers that the hand-written windows override. Keep logic out.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/filepicker.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

// Layout of the main window: navigation tree, service page, account page and
// the status line under them.
class CorvaneDialogBase : public wxDialog {
  // The macro changes the access level, so the sections below name theirs explicitly.
  wxDECLARE_EVENT_TABLE();

private:
  // The event table names these non-virtual forwarders, and each calls its virtual handler. An
  // override in a derived class is thus reached without an event table of its own; adding an entry
  // for the same id there would bypass this path.
  void _wxFB_OnMyTreeItemActived(wxTreeEvent& event) { OnMyTreeItemActived(event); }
  void _wxFB_OnServerStart(wxCommandEvent& event) { OnServerStart(event); }
  void _wxFB_OnServerStop(wxCommandEvent& event) { OnServerStop(event); }
  void _wxFB_OnGuiMinimize(wxCommandEvent& event) { OnGuiMinimize(event); }
  void _wxFB_OnServerExit(wxCommandEvent& event) { OnServerExit(event); }
  void _wxFB_OnServerPortReset(wxCommandEvent& event) { OnServerPortReset(event); }
  void _wxFB_OnCheckProxySwitch(wxCommandEvent& event) { OnCheckProxySwitch(event); }
  void _wxFB_OnProxyRelogin(wxCommandEvent& event) { OnProxyRelogin(event); }
  // Link events carry their own event class, so the two link forwarders cannot take a
  // wxCommandEvent as the button ones do.
  void _wxFB_OnShowQrWindow(wxHyperlinkEvent& event) { OnShowQrWindow(event); }
  void _wxFB_OnSharePassword(wxHyperlinkEvent& event) { OnSharePassword(event); }
  void _wxFB_OnCheckUploadSwitch(wxCommandEvent& event) { OnCheckUploadSwitch(event); }
  void _wxFB_OnCheckThumbnailSwitch(wxCommandEvent& event) { OnCheckThumbnailSwitch(event); }

protected:
  // Protected, so derived windows can use the ids too. The numbers 1031 and 1032 are left out
  // because the login dialog uses them; keep new ids distinct from both sets.
  enum {
    ID_START_BUTTON = 1024,
    ID_STOP_BUTTON = 1025,
    ID_MINIMIZE_BUTTON = 1026,
    ID_EXIT_BUTTON = 1027,
    ID_PORT_SET_BUTTON = 1028,
    ID_PROXY_CHECK = 1029,
    ID_ACCOUNT_SETTINGS_BUTTON = 1030,
    ID_QR_LINK = 1033,
    ID_SHARE_PASSWORD_LINK = 1034,
    ID_UPLOAD_CHECK = 1035,
    ID_THUMBNAIL_CHECK = 1036,
  };

  // The constructor sets all of these pointers. The windows belong to their parents and the sizers
  // to the dialog's sizer tree, so derived classes may use them while the dialog lives but must
  // not delete them.
  wxStaticBitmap* m_logoBitmap;
  wxTreeCtrl* m_navTree;
  wxPanel* m_mainPanel;
  wxBitmapButton* m_startButton;
  wxStaticText* m_startLabel;
  wxBitmapButton* m_stopButton;
  wxStaticText* m_stopLabel;
  wxBitmapButton* m_minimizeButton;
  wxStaticText* m_minimizeLabel;
  wxBitmapButton* m_exitButton;
  wxStaticText* m_exitLabel;
  wxStaticText* m_folderLabel;
  wxDirPickerCtrl* m_folderPicker;
  wxCheckBox* m_uploadCheck;
  wxCheckBox* m_thumbnailCheck;
  wxStaticText* m_portLabel;
  wxTextCtrl* m_portText;
  wxButton* m_portSetButton;
  wxHyperlinkCtrl* m_qrLink;
  wxHyperlinkCtrl* m_sharePasswordLink;
  wxStaticBoxSizer* m_externalBoxSizer;
  wxCheckBox* m_proxyCheck;
  wxStaticText* m_externalUrlLabel;
  wxHyperlinkCtrl* m_externalUrlLink;
  // Hidden at first; it shares its place in the row with m_mainPanel, so only one of the two
  // should be shown at a time.
  wxPanel* m_accountPanel;
  wxStaticText* m_userNameLabel;
  wxStaticText* m_userNameValue;
  wxStaticText* m_passwordLabel;
  wxStaticText* m_domainLabel;
  wxStaticText* m_domainValue;
  wxHyperlinkCtrl* m_domainHelpLink;
  wxStaticText* m_userTypeLabel;
  wxStaticText* m_userTypeValue;
  wxHyperlinkCtrl* m_userTypeLink;
  // The row of the service's user type, with its frame.
  wxStaticBoxSizer* m_userTypeRow;
  wxStaticText* m_accountLeftSpacer;
  wxButton* m_accountSettingsButton;
  wxStaticText* m_accountRightSpacer;
  wxBoxSizer* m_statusSizer;
  wxStaticText* m_statusText;

  // Skip lets wxWidgets go on looking for another handler, as if this one were absent. An override
  // that deals with the event should not call the base version.
  virtual void OnMyTreeItemActived(wxTreeEvent& event) { event.Skip(); }
  virtual void OnServerStart(wxCommandEvent& event) { event.Skip(); }
  virtual void OnServerStop(wxCommandEvent& event) { event.Skip(); }
  virtual void OnGuiMinimize(wxCommandEvent& event) { event.Skip(); }
  virtual void OnServerExit(wxCommandEvent& event) { event.Skip(); }
  virtual void OnServerPortReset(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCheckProxySwitch(wxCommandEvent& event) { event.Skip(); }
  virtual void OnProxyRelogin(wxCommandEvent& event) { event.Skip(); }
  // For a link, skipping also lets the control carry out its default action of opening its URL, so
  // an override must handle the click without Skip to prevent that.
  virtual void OnShowQrWindow(wxHyperlinkEvent& event) { event.Skip(); }
  virtual void OnSharePassword(wxHyperlinkEvent& event) { event.Skip(); }
  virtual void OnCheckUploadSwitch(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCheckThumbnailSwitch(wxCommandEvent& event) { event.Skip(); }

public:
  // The constructor does not fit the window to its content, so this default size is the one the
  // user sees. The default style has no resizable border.
  CorvaneDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY,
                    const wxString& title = wxEmptyString,
                    const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxSize(504, 396),
                    long style = wxDEFAULT_DIALOG_STYLE);
  ~CorvaneDialogBase() override;

private:
  // Each is called once, by the constructor, after the page's panel exists; a second call would
  // create another set of controls and overwrite the member pointers.
  void BuildServicePage();
  void BuildAccountPage();
};

// Layout of the tunnel account login dialog.
class CorvaneProxyLoginBase : public wxDialog {
  wxDECLARE_EVENT_TABLE();

private:
  // Same forwarding as in the main window: the table calls these, and they call the virtual
  // handlers.
  void _wxFB_OnLogin(wxCommandEvent& event) { OnLogin(event); }
  void _wxFB_OnLoginCancel(wxCommandEvent& event) { OnLoginCancel(event); }

protected:
  // Continues the main window's numbering, filling the gap between 1030 and 1033.
  enum {
    ID_LOGIN_OK_BUTTON = 1031,
    ID_LOGIN_CANCEL_BUTTON = 1032,
  };

  // Child controls of the dialog: read the text fields before the dialog is destroyed.
  wxStaticText* m_loginUserLabel;
  wxTextCtrl* m_loginUserText;
  wxStaticText* m_loginPasswordLabel;
  wxTextCtrl* m_loginPasswordText;
  wxButton* m_loginOkButton;
  wxButton* m_loginCancelButton;

  // Left as it is, a click on either button does not close the dialog.
  virtual void OnLogin(wxCommandEvent& event) { event.Skip(); }
  virtual void OnLoginCancel(wxCommandEvent& event) { event.Skip(); }

public:
  // The size hardly matters: the constructor fits the dialog to its controls.
  CorvaneProxyLoginBase(wxWindow* parent, wxWindowID id = wxID_ANY,
                        const wxString& title = wxEmptyString,
                        const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize,
                        long style = wxDEFAULT_DIALOG_STYLE);
  ~CorvaneProxyLoginBase() override;
};
