// The application object.
#include "gui/MainApp.h"

#include "common/Logger.h"
#include "common/program.h"
#include "gui/MainDialog.h"

#include <boost/filesystem.hpp>

#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/fs_inet.h>
#include <wx/image.h>

#include <exception>

std::string ProgramFolder(const std::string& argv0) {
  namespace fs = boost::filesystem;
  boost::system::error_code ec;
  fs::path folder = fs::system_complete(fs::path(argv0), ec).parent_path();
  if (ec || folder.empty() || !fs::exists(folder, ec) || ec)
    folder = fs::current_path(ec);
  return folder.string();
}

bool MainApp::OnInit() {
  m_mainDialog = nullptr;
  if (!wxApp::OnInit())
    return false;

  wxInitAllImageHandlers();
  wxFileSystem::AddHandler(new wxArchiveFSHandler);
  wxFileSystem::AddHandler(new wxInternetFSHandler);

  SetVendorName(wxS("Fendrel"));
  SetAppName(wxS("Fendrel"));
  SetAppDisplayName(wxS("Fendrel"));

  const std::string folder = ProgramFolder(argc > 0 ? argv[0].utf8_string() : std::string());
  try {
    Logger::initInstance(folder, http::server2::g_program_name, false);
  } catch (const std::exception& e) {
    // A broken "bstlog.ini" costs the log, not the program.
    wxLogDebug("log not installed: %s", e.what());
  }
  if (Logger::hasInited())
    Logger::instance()->log(Logger::level_error, "start--server..");

  m_mainDialog = new MainDialog();
  m_mainDialog->Show(true);
  SetTopWindow(m_mainDialog);
  return true;
}

int MainApp::OnExit() { return 0; }
