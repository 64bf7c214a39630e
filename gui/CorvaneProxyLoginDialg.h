// The tunnel account login dialog: stores the account name and password.
#pragma once

#include "gui/proxyClientGUI.h"

class MainDialog;

class CorvaneProxyLoginDialg : public CorvaneProxyLoginBase {
public:
  using CorvaneProxyLoginBase::CorvaneProxyLoginBase;

  // The window whose settings and account page a login updates; not owned.
  MainDialog* m_mainDialog = nullptr;

  void OnLogin(wxCommandEvent& event) override;
  void OnLoginCancel(wxCommandEvent& event) override;
};
