// Per-user data folder after the XDG base directory rules.
#include "common/DataFolder.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace fendrel {

namespace {

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home)
    return home;
  // No HOME (a service manager, a cron job): the password database knows.
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

} // namespace

std::string user_data_folder() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const std::string home = home_folder();
    if (!home.empty())
      base = fs::path(home) / ".local" / "share";
  }

  boost::system::error_code ec;
  if (!base.empty()) {
    const fs::path folder = base / "Fendrel";
    if (fs::is_directory(folder, ec))
      return folder.string();
    // Parents as the XDG rules make them; the folder itself private.
    fs::create_directories(base, ec);
    if (::mkdir(folder.c_str(), 0700) == 0 || fs::is_directory(folder, ec))
      return folder.string();
  }
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : temp.string();
}

} // namespace fendrel
