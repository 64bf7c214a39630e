// The program's icon in the notification area: brings the main window back and
// offers About and exit. It tells its window by command events (wxEVT_MENU
// with the ids below) and knows nothing else of it.
#pragma once

#include <wx/bmpbndl.h>
#include <wx/taskbar.h>

class wxDialog;
class wxWindow;

class MyTaskBarIcon : public wxTaskBarIcon {
public:
  enum { ID_MENU_ABOUT = 10002, ID_MENU_QR = 10003, ID_MENU_EXIT = 10004, ID_MENU_SHOW = 10005 };

  // `owner` receives the commands and outlives the icon.
  explicit MyTaskBarIcon(wxWindow* owner);

  // The About box's text, version included.
  static wxString AboutText();

  void OnLeftButtonDClick(wxTaskBarIconEvent& event);
  void OnMenuExit(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);
  void OnMenuQr(wxCommandEvent& event);

  // Remembers the icon and the plain tooltip, so the mark below can be added
  // and taken off later.
  bool SetIcon(const wxBitmapBundle& icon, const wxString& tooltip = wxString()) override;
  // Marks the tooltip while the running share asks visitors for a password.
  void SetShareProtected(bool isProtected);
  // The tooltip says so while the running share takes uploads.
  void SetUploadsAllowed(bool allowed);
  // The tooltip as shown.
  wxString ToolTip() const;

  // The caller (the toolkit) owns and deletes the menu.
  wxMenu* CreatePopupMenu() override;
  // Shows the menu from a hidden dialog of its own: while a modal dialog is
  // open, the toolkit drops the events of menus that belong to no dialog, as
  // it would those of the toolkit's own hidden window.
  bool PopupMenu(wxMenu* menu) override;

  ~MyTaskBarIcon() override;

private:
  void Tell(int id);

  wxWindow* m_owner;
  wxBitmapBundle m_icon;
  wxString m_toolTip;
  bool m_shareProtected = false;
  bool m_uploadsAllowed = false;
  wxDialog* m_menuWindow = nullptr;

  wxDECLARE_EVENT_TABLE();
};
