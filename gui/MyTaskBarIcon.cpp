// The program's icon in the notification area.
#include "gui/MyTaskBarIcon.h"

#include "common/program.h"

#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

// Turns clicks on the notification area icon and its menu into commands for the owner window.
// CreatePopupMenu builds the menu, PopupMenu shows it from a hidden dialog, and the chosen item
// comes back through this table to a handler that passes it on with Tell; only the About box is
// opened here. The icon, the plain tooltip and two flags are remembered, so the tooltip can be
// rebuilt whenever a mark changes.
wxBEGIN_EVENT_TABLE(MyTaskBarIcon, wxTaskBarIcon)
  EVT_MENU(ID_MENU_EXIT, MyTaskBarIcon::OnMenuExit)
  EVT_MENU(ID_MENU_ABOUT, MyTaskBarIcon::OnMenuAbout)
  EVT_MENU(ID_MENU_QR, MyTaskBarIcon::OnMenuQr)
  EVT_TASKBAR_LEFT_DCLICK(MyTaskBarIcon::OnLeftButtonDClick)
wxEND_EVENT_TABLE()

wxString MyTaskBarIcon::AboutText() {
  // A g_version of 12345 reads V1.2345.
  const wxString version =
      wxString::Format(wxS("V%6.4f"), static_cast<float>(http::server2::g_version) / 10000.0f);
  return wxString::Format(_(L"CorvaneWEB文件服务(%s)"), version) + wxS("\n") +
         _(L"Fendrel 桌面文件共享");
}

MyTaskBarIcon::MyTaskBarIcon(wxWindow* owner) : m_owner(owner) {}

void MyTaskBarIcon::Tell(int id) {
  // The window decides what each command means; the icon knows no window class.
  wxCommandEvent command(wxEVT_MENU, id);
  command.SetEventObject(this);
  // ProcessEvent runs the window's handler before Tell returns; nothing is queued.
  m_owner->GetEventHandler()->ProcessEvent(command);
}

void MyTaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&) { Tell(ID_MENU_SHOW); }

void MyTaskBarIcon::OnMenuExit(wxCommandEvent&) { Tell(ID_MENU_EXIT); }

void MyTaskBarIcon::OnMenuAbout(wxCommandEvent&) {
  wxMessageDialog box(m_owner, AboutText(), _(L"关于"), wxOK | wxICON_INFORMATION);
  box.ShowModal();
}

void MyTaskBarIcon::OnMenuQr(wxCommandEvent&) { Tell(ID_MENU_QR); }

bool MyTaskBarIcon::SetIcon(const wxBitmapBundle& icon, const wxString& tooltip) {
  m_icon = icon;
  m_toolTip = tooltip;
  return wxTaskBarIcon::SetIcon(icon, ToolTip());
}

void MyTaskBarIcon::SetShareProtected(bool isProtected) {
  if (isProtected == m_shareProtected)
    return;
  m_shareProtected = isProtected;
  // Without an icon yet, only the flag is kept; the first SetIcon then shows the mark through
  // ToolTip().
  if (m_icon.IsOk())
    wxTaskBarIcon::SetIcon(m_icon, ToolTip());
}

void MyTaskBarIcon::SetUploadsAllowed(bool allowed) {
  if (allowed == m_uploadsAllowed)
    return;
  m_uploadsAllowed = allowed;
  if (m_icon.IsOk())
    wxTaskBarIcon::SetIcon(m_icon, ToolTip());
}

wxString MyTaskBarIcon::ToolTip() const {
  wxString tip = m_shareProtected ? m_toolTip + _(L" (已设密码)") : m_toolTip;
  if (m_uploadsAllowed)
    tip += _(L" (允许上传)");
  return tip;
}

MyTaskBarIcon::~MyTaskBarIcon() {
  if (m_menuWindow) {
    // This object was pushed onto the dialog's handler chain and must come off before the dialog
    // is destroyed. By default PopEventHandler does not delete the handler it removes.
    m_menuWindow->PopEventHandler();
    m_menuWindow->Destroy();
  }
}

bool MyTaskBarIcon::PopupMenu(wxMenu* menu) {
  // Created once and kept, so this handler is pushed only once.
  if (!m_menuWindow) {
    m_menuWindow = new wxDialog(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0);
    // The menu's commands reach this icon's handlers first.
    m_menuWindow->PushEventHandler(this);
  }
  return m_menuWindow->PopupMenu(menu);
}

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(ID_MENU_QR, _(L"手机扫码访问"));
  menu->Append(ID_MENU_ABOUT, _(L"关于"));
  menu->AppendSeparator();
  menu->Append(ID_MENU_EXIT, _(L"退出"));
  return menu;
}
