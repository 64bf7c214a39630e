// The tunnel account login dialog.
#include "gui/CorvaneProxyLoginDialg.h"

#include <wx/msgdlg.h>

void CorvaneProxyLoginDialg::OnLogin(wxCommandEvent&) {
  if (m_loginUserText->GetValue().empty()) {
    wxMessageBox(_(L"用户名不能为空!"), _(L"错误"), wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }
  // The password may stay empty: an SSH account logs in with the user's keys.
  SetReturnCode(wxID_OK);
  EndDialog(wxID_OK);
}

void CorvaneProxyLoginDialg::OnLoginCancel(wxCommandEvent&) {
  SetReturnCode(wxID_CANCEL);
  EndDialog(wxID_CANCEL);
}
