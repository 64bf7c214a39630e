// The program's icon in the notification area: brings the main window back and offers About and exit.
#pragma once

#include <wx/taskbar.h>

class MyTaskBarIcon : public wxTaskBarIcon {
public:
  enum { ID_MENU_ABOUT = 10002, ID_MENU_EXIT = 10004 };

  // The About box's text, version included.
  static wxString AboutText();

  void OnLeftButtonDClick(wxTaskBarIconEvent& event);
  void OnMenuExit(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);

  // The caller (the toolkit) owns and deletes the menu.
  wxMenu* CreatePopupMenu() override;

private:
  wxDECLARE_EVENT_TABLE();
};
