// The application object.
#include "gui/MainApp.h"

#include "common/DataFolder.h"
#include "common/Logger.h"
#include "common/program.h"
#include "gui/MainDialog.h"
#include "gui/i18n/Translations.h"

#include <boost/filesystem.hpp>

#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/fs_inet.h>
#include <wx/image.h>

#include <exception>

#include <unistd.h>

namespace fs = boost::filesystem;

std::string ProgramFolder(const std::string& executable) {
  boost::system::error_code ec;
  fs::path folder = fs::system_complete(fs::path(executable), ec).parent_path();
  if (ec || folder.empty() || !fs::is_directory(folder, ec) || ec)
    folder = fs::current_path(ec);
  return folder.string();
}

std::string ProgramFolder() {
  // Started from a menu, argv[0] is a bare name: the kernel knows better.
  boost::system::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return ProgramFolder(ec ? std::string() : executable.string());
}

std::string LogBaseFolder(const std::string& programFolder, const std::string& dataFolder) {
  const fs::path program(programFolder);
  boost::system::error_code ec;
  // A log settings file beside the program says itself where the log goes.
  if (fs::exists(program / "bstlog.ini", ec))
    return programFolder;
  const fs::path logs = program / "logs";
  if (!fs::exists(fs::symlink_status(logs, ec)))
    fs::create_directory(logs, ec);
  if (fs::is_directory(logs, ec) && ::access(logs.c_str(), W_OK | X_OK) == 0)
    return programFolder;
  return dataFolder;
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

  // Without a private data folder the log goes where it always went then.
  std::string data = fendrel::user_data_folder();
  if (data.empty()) {
    boost::system::error_code ec;
    data = fs::temp_directory_path(ec).string();
  }
  const std::string folder = LogBaseFolder(ProgramFolder(), data);
  try {
    Logger::initInstance(folder, http::server2::g_program_name, false);
  } catch (const std::exception& e) {
    // A broken "bstlog.ini" costs the log, not the program.
    wxLogDebug("log not installed: %s", e.what());
  }
  if (Logger::hasInited())
    Logger::instance()->log(Logger::level_error, "start--server..");

  fendrel::i18n::SetUpTranslations();
  m_mainDialog = new MainDialog();
  m_mainDialog->Show(true);
  SetTopWindow(m_mainDialog);
  return true;
}

int MainApp::OnExit() { return 0; }
