// The application object: start-up of the toolkit, the log and the main window.
#pragma once

#include <wx/app.h>

class MainDialog;

class MainApp : public wxApp {
public:
  bool OnInit() override;
  int OnExit() override;

  // The main window; null until OnInit creates it and again once it is destroyed.
  // Owned by the toolkit.
  MainDialog* m_mainDialog = nullptr;
};

wxDECLARE_APP(MainApp);

// The folder of the running program, as UTF-8: the parent of `argv0` made
// absolute, or the working directory when that folder does not exist.
std::string ProgramFolder(const std::string& argv0);
