// Which folder a first start shares, and which folders are too private to share unasked.
#pragma once

#include <string>

namespace fendrel {

// The user's public folder: XDG_PUBLICSHARE_DIR of user-dirs.dirs (in
// $XDG_CONFIG_HOME, or ~/.config), or ~/Public when that names nothing, a
// relative path or the home folder itself. Made (mode 0755) when missing.
// Never the working folder and never the home folder; empty without a home.
std::string public_share_folder();

// True when sharing `folder` would show the whole home folder or the
// program's data folder (settings, keys): it is the home folder, or the data
// folder lies inside it. Links are followed.
bool exposes_private_folders(const std::string& folder);

// True when the program may list `folder` and open what is inside; `why`
// holds the system's reason when not.
bool readable_folder(const std::string& folder, std::string& why);

} // namespace fendrel
