// The tunnel account login dialog.
#include "gui/CorvaneProxyLoginDialg.h"

#include "common/JsonConfig.h"
#include "gui/MainDialog.h"

#include <wx/msgdlg.h>

void CorvaneProxyLoginDialg::OnLogin(wxCommandEvent&) {
  const std::string userName = m_loginUserText->GetValue().utf8_string();
  const std::string password = m_loginPasswordText->GetValue().utf8_string();
  if (userName.empty()) {
    wxMessageBox(L"用户名不能为空!", L"错误", wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }
  // The password may stay empty: an SSH account logs in with the user's keys.
  // Saved with the store's next save, the password in its protected form.
  JsonConfig* config = m_mainDialog->config();
  config->set_json("username", Json::Value(userName));
  config->set_json("password", Json::Value(password));
  m_mainDialog->SetUserNameValue(wxString::FromUTF8(userName.c_str()));
  Close();
}

void CorvaneProxyLoginDialg::OnLoginCancel(wxCommandEvent&) { Close(); }
