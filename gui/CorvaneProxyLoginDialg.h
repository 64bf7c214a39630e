// The tunnel account login dialog: asks for the account name and password.
#pragma once

#include "gui/proxyClientGUI.h"

// Knows nothing of the window that shows it: that window reads the account
// back once ShowModal() answered wxID_OK, and stores it.
class CorvaneProxyLoginDialg : public CorvaneProxyLoginBase {
public:
  using CorvaneProxyLoginBase::CorvaneProxyLoginBase;

  // The texts as typed; meaningful once the dialog ended with wxID_OK.
  wxString GetAccountName() const { return m_loginUserText->GetValue(); }
  wxString GetAccountPassword() const { return m_loginPasswordText->GetValue(); }

  void OnLogin(wxCommandEvent& event) override;
  void OnLoginCancel(wxCommandEvent& event) override;
};
