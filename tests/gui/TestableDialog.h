// The main window with its controls open to the tests and the browser watched,
// plus small helpers that act like the user.
#pragma once

#include "gui/MainApp.h"
#include "gui/MainDialog.h"

#include <wx/treectrl.h>

#include <optional>
#include <string>
#include <vector>

class TestableDialog : public MainDialog {
public:
  TestableDialog() { wxGetApp().m_mainDialog = this; }

  using MainDialog::m_accountPanel;
  using MainDialog::m_addressCopyButtons;
  using MainDialog::m_addressNote;
  using MainDialog::m_addressTexts;
  using MainDialog::m_accountSettingsButton;
  using MainDialog::m_domainHelpLink;
  using MainDialog::m_domainLabel;
  using MainDialog::m_domainValue;
  using MainDialog::m_exitButton;
  using MainDialog::m_externalUrlLink;
  using MainDialog::m_fileServerThread;
  using MainDialog::m_folderPicker;
  using MainDialog::m_logoBitmap;
  using MainDialog::m_mainPanel;
  using MainDialog::m_minimizeButton;
  using MainDialog::m_navTree;
  using MainDialog::m_openUrlTimer;
  using MainDialog::m_passwordLabel;
  using MainDialog::m_portLabel;
  using MainDialog::m_portSetButton;
  using MainDialog::m_portText;
  using MainDialog::m_proxyCheck;
  using MainDialog::m_startButton;
  using MainDialog::m_statusText;
  using MainDialog::m_stopButton;
  using MainDialog::m_taskBarIcon;
  using MainDialog::m_uploadCheck;
  using MainDialog::m_userNameValue;
  using MainDialog::m_userTypeLabel;
  using MainDialog::m_userTypeLink;
  using MainDialog::m_userTypeValue;

  // Addresses the window asked the browser to open.
  std::vector<wxString> m_browsed;
  // When set, the network addresses the window shows, as "http://A:%u/"
  // patterns for the port.
  std::optional<std::vector<std::string>> m_networkUrls;

  // Activates the navigation tree's item with this label.
  void Activate(const wxString& label) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = m_navTree->GetFirstChild(m_navTree->GetRootItem(), cookie);
         item.IsOk(); item = m_navTree->GetNextChild(m_navTree->GetRootItem(), cookie)) {
      if (m_navTree->GetItemText(item) != label)
        continue;
      wxTreeEvent event(wxEVT_TREE_ITEM_ACTIVATED, m_navTree, item);
      m_navTree->HandleWindowEvent(event);
    }
  }

protected:
  void LaunchBrowser(const wxString& url) override { m_browsed.push_back(url); }
  std::vector<std::string> NetworkShareUrls(unsigned short port) override {
    if (!m_networkUrls)
      return MainDialog::NetworkShareUrls(port);
    std::vector<std::string> urls;
    for (const std::string& pattern : *m_networkUrls)
      urls.push_back(wxString::Format(wxString::FromUTF8(pattern), unsigned(port)).utf8_string());
    return urls;
  }
};

// The main window shown with `folder` and `port` filled in, not yet sharing.
inline TestableDialog* OpenSharingDialog(const std::string& folder, unsigned short port) {
  auto* dialog = new TestableDialog;
  dialog->Show();
  dialog->m_folderPicker->SetPath(wxString::FromUTF8(folder));
  dialog->m_portText->ChangeValue(std::to_string(port));
  return dialog;
}

// Presses a button or toggles a check box the way a click does.
inline void Click(wxWindow* control) {
  wxCommandEvent event(wxEVT_BUTTON, control->GetId());
  event.SetEventObject(control);
  control->HandleWindowEvent(event);
}

inline void Toggle(wxCheckBox* box) {
  box->SetValue(!box->GetValue());
  wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
  event.SetEventObject(box);
  event.SetInt(box->GetValue());
  box->HandleWindowEvent(event);
}
