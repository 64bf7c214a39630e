// Per-user data folder after the XDG base directory rules.
#include "common/DataFolder.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace fendrel {

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home)
    return home;
  // No HOME (a service manager, a cron job): the password database knows.
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string data_folder_location() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/')
    return (fs::path(xdg) / "Fendrel").string();
  const std::string home = home_folder();
  return home.empty() ? std::string() : (fs::path(home) / ".local" / "share" / "Fendrel").string();
}

namespace {

// Owned by the user, writable by neither group nor others.
bool owned_and_closed(const struct stat& st, const std::string& path, std::string& why) {
  if (st.st_uid != ::geteuid()) {
    why = path + " belongs to another user";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = path + " can be written by other users";
    return false;
  }
  return true;
}

} // namespace

bool private_folder(const std::string& path, std::string& why) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "no folder " + path;
    return false;
  }
  return owned_and_closed(st, path, why);
}

bool private_file(const std::string& path, std::string& why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  return owned_and_closed(st, path, why) &&
         private_folder(fs::path(path).parent_path().string(), why);
}

std::string user_data_folder() {
  const std::string location = data_folder_location();
  if (location.empty())
    return std::string();

  boost::system::error_code ec;
  const fs::path folder = location;
  const fs::path base = folder.parent_path();
  if (!fs::is_directory(folder, ec)) {
    // Parents as the XDG rules make them; the folder itself private.
    fs::create_directories(base, ec);
    ::mkdir(folder.c_str(), 0700);
  }
  std::string why;
  return private_folder(folder.string(), why) ? folder.string() : std::string();
}

} // namespace fendrel
