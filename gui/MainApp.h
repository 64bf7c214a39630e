// The application object: start-up of the toolkit, the log and the main window.
#pragma once

#include <wx/app.h>

#include <string>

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

// The folder of a program, as UTF-8: the parent of `executable` made absolute,
// or the working directory when that folder does not exist.
std::string ProgramFolder(const std::string& executable);
// The folder of the running program, from /proc/self/exe.
std::string ProgramFolder();
// Where the log facade looks for its settings and makes "logs": the program's
// folder when "logs" can be written there (or a "bstlog.ini" lies there),
// otherwise the per-user data folder, as for an installed program.
std::string LogBaseFolder(const std::string& programFolder, const std::string& dataFolder);
