// The share password dialog: sets or clears the password visitors must give.
#pragma once

#include <wx/dialog.h>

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

  // Controls the tests reach.
  wxStaticText* m_stateText;
  wxTextCtrl* m_passwordText;
  wxTextCtrl* m_confirmText;
  wxButton* m_okButton;
  wxButton* m_clearButton;
  wxButton* m_cancelButton;

private:
  void OnOk(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
  // Stores `password` (empty: none), saves and tells the user when it applies.
  void Store(const std::string& password);

  JsonConfig* m_config;
};
