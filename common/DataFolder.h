// The per-user data folder that holds the settings file and the key file.
#pragma once

#include <string>

namespace fendrel {

// $XDG_DATA_HOME/Fendrel, or ~/.local/share/Fendrel when that variable is
// unset or not absolute; created (mode 0700) when missing. The user's
// temporary folder when it cannot be created. UTF-8, no trailing separator.
std::string user_data_folder();

} // namespace fendrel
