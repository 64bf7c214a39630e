// The share password dialog: sets or clears the password visitors must give,
// and keeps the other host names the share answers to.
#pragma once

#include <wx/dialog.h>

#include <string>

class JsonConfig;
class wxButton;
class wxStaticText;
class wxTextCtrl;

class SharePasswordDialog : public wxDialog {
public:
  // `config` is the settings store the password is written to; not owned.
  SharePasswordDialog(wxWindow* parent, JsonConfig* config);

  // Whether a share password is stored; the password itself is never shown.
  static bool PasswordIsSet(JsonConfig* config);
  // The stored "allowed_hosts": host names besides addresses, localhost and
  // this machine's name, separated by blanks or commas.
  static std::string AllowedHosts(JsonConfig* config);

  // Controls the tests reach.
  wxStaticText* m_stateText;
  wxTextCtrl* m_passwordText;
  wxTextCtrl* m_confirmText;
  wxButton* m_okButton;
  wxButton* m_clearButton;
  wxButton* m_cancelButton;
  wxTextCtrl* m_hostsText;
  wxButton* m_hostsButton;

private:
  void OnOk(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
  void OnSaveHosts(wxCommandEvent& event);
  // Stores `password` (empty: none), saves and tells the user when it applies.
  void Store(const std::string& password);

  JsonConfig* m_config;
};
