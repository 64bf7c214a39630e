// The main window's view of the running share: the addresses visitors use,
// the share password put to use at once, and the status line's colour.
#include "gui/MainDialog.h"

#include "common/JsonConfig.h"
#include "gui/FileServerThread.h"
#include "gui/LocalAddress.h"
#include "gui/MyServer.h"

#include <wx/msgdlg.h>

std::vector<std::string> MainDialog::NetworkShareUrls(unsigned short port) {
  return fendrel::lan_share_urls(m_config->get_string("address", "0.0.0.0"), port,
                                 fendrel::interface_addresses());
}

void MainDialog::ShowAddresses(const ShareState& state) {
  const bool running = !state.localUrl.empty();
  if (m_addressesShown && running == m_addressesRunning && state.lanUrls == m_addressUrls)
    return;
  m_addressesShown = true;
  m_addressesRunning = running;
  m_addressUrls = state.lanUrls;

  for (wxTextCtrl* text : m_addressTexts)
    text->Destroy();
  for (wxButton* button : m_addressCopyButtons)
    button->Destroy();
  m_addressTexts.clear();
  m_addressCopyButtons.clear();
  // The note's item stays; the sizers of the lines before it go.
  while (m_addressLines->GetItemCount() > 1)
    m_addressLines->Remove(0);

  wxWindow* tabBefore = m_proxyCheck;
  for (const wxString& url : m_addressUrls) {
    auto* line = new wxBoxSizer(wxHORIZONTAL);
    // Read-only but selectable: the address can be copied by hand too.
    auto* text = new wxTextCtrl(m_mainPanel, wxID_ANY, url, wxDefaultPosition, wxDefaultSize,
                                wxTE_READONLY);
    text->SetMinSize(wxSize(text->GetTextExtent(url).x + FromDIP(24), -1));
    auto* copy = new wxButton(m_mainPanel, wxID_ANY, _(L"复制"), wxDefaultPosition, wxDefaultSize,
                              wxBU_EXACTFIT);
    copy->Bind(wxEVT_BUTTON, [url](wxCommandEvent&) { QrWindow::CopyToClipboard(url); });
    text->MoveBeforeInTabOrder(tabBefore);
    copy->MoveBeforeInTabOrder(tabBefore);
    line->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    line->Add(copy, 0, wxALIGN_CENTER_VERTICAL);
    m_addressLines->Insert(m_addressLines->GetItemCount() - 1, line, 0, wxEXPAND | wxALL, 2);
    m_addressTexts.push_back(text);
    m_addressCopyButtons.push_back(copy);
  }
  // A warning when a phone has no way in; a plain hint while stopped.
  if (running)
    m_addressNote->SetLabel(_(L"本机没有局域网地址,手机无法访问。\n请连接网络后重新启动服务。"));
  else
    m_addressNote->SetLabel(_(L"启动服务后显示"));
  m_addressNote->SetForegroundColour(running ? wxColour(200, 0, 0) : wxNullColour);
  m_addressNote->Show(m_addressUrls.empty());
  m_mainPanel->Layout();
  GrowToFit();
}

void MainDialog::GrowToFit() {
  const wxSize need = GetSizer()->ComputeFittingClientSize(this);
  wxSize size = GetClientSize();
  if (need.x <= size.x && need.y <= size.y) {
    Layout();
    return;
  }
  size.IncTo(need);
  SetMinClientSize(size);
  SetClientSize(size);
  Layout();
}

bool MainDialog::ApplySharePassword(const std::string& password) {
  const std::shared_ptr<FileServerThread> service = m_fileServerThread;
  if (!service || !service->m_server)
    return true;  // the next start reads it from the settings
  // Anyone on the internet could fill the shared folder.
  if (password.empty() && m_uploadsOn && service->m_server->proxy_running()) {
    wxMessageBox(_(L"外网共享正在运行并允许上传,访问密码不能清除。\n请先停止服务。"), _(L"错误"),
                 wxOK | wxICON_ERROR | wxCENTRE, this);
    return false;
  }
  service->m_handler->set_share_password(password);
  service->m_server->m_sharePasswordSet = !password.empty();
  m_shareProtected = !password.empty();
  UpdateShareViews();
  return true;
}

void MainDialog::MarkStatus(bool failure) {
  // Red is kept for what went wrong; good news reads in the normal colour.
  m_statusText->SetForegroundColour(failure ? wxColour(255, 0, 0) : wxNullColour);
  m_statusText->Refresh();
}
