// The default shared folder and the folders that need the user's word first.
#include "common/ShareFolder.h"

#include "common/DataFolder.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace fendrel {

namespace {

// The value of XDG_PUBLICSHARE_DIR as xdg-user-dirs writes it: "$HOME/…" or
// an absolute path, in double quotes. Anything else counts as unset.
std::string configured_public_folder(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path base = config && config[0] == '/' ? fs::path(config) : fs::path(home) / ".config";
  std::ifstream in((base / "user-dirs.dirs").string());
  static const std::string kKey = "XDG_PUBLICSHARE_DIR=\"";
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0)
      continue;
    const std::size_t begin = start + kKey.size();
    const std::size_t end = line.find('"', begin);
    if (end == std::string::npos)
      continue;
    std::string value = line.substr(begin, end - begin);
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      value = home + value.substr(5);
    // The last assignment wins, as when the shell reads the file.
    found = value[0] == '/' ? value : std::string();
  }
  return found;
}

// `path` with links and dots resolved as far as it exists.
fs::path resolved(const std::string& path) {
  boost::system::error_code ec;
  fs::path out = fs::weakly_canonical(fs::path(path), ec);
  if (ec)
    out = fs::path(path).lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return fs::path(text);
}

// True when `inner` is `outer` or lies somewhere below it.
bool within(const fs::path& inner, const fs::path& outer) {
  const std::string a = inner.string();
  const std::string b = outer.string();
  if (a == b)
    return true;
  if (b == "/")
    return !a.empty() && a[0] == '/';
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

} // namespace

std::string public_share_folder() {
  const std::string home = home_folder();
  if (home.empty())
    return std::string();
  std::string folder = configured_public_folder(home);
  // xdg-user-dirs points a folder it was told to drop at the home folder.
  if (folder.empty() || resolved(folder) == resolved(home))
    folder = (fs::path(home) / "Public").string();
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT && ::mkdir(folder.c_str(), 0755) == 0)
    ::chmod(folder.c_str(), 0755);  // whatever the umask took away
  return folder;
}

bool exposes_private_folders(const std::string& folder) {
  if (folder.empty())
    return false;
  const fs::path shared = resolved(folder);
  const std::string home = home_folder();
  if (!home.empty() && shared == resolved(home))
    return true;
  const std::string data = data_folder_location();
  return !data.empty() && within(resolved(data), shared);
}

bool readable_folder(const std::string& folder, std::string& why) {
  // Listing is what every visitor does first; entering is what every file needs.
  DIR* dir = ::opendir(folder.c_str());
  // The effective ids and capabilities, those the server runs with.
  if (!dir || ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) {
    why = std::strerror(errno);
    if (dir)
      ::closedir(dir);
    return false;
  }
  ::closedir(dir);
  return true;
}

} // namespace fendrel
