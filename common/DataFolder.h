// The per-user data folder that holds the settings file and the key file.
#pragma once

#include <string>

namespace fendrel {

// $XDG_DATA_HOME/Fendrel, or ~/.local/share/Fendrel when that variable is
// unset or not absolute; created (mode 0700) when missing. Empty when there
// is no such folder that is the user's own (see private_folder): code, keys
// and settings are never kept in a folder others can write, such as /tmp.
// UTF-8, no trailing separator.
std::string user_data_folder();

// $HOME, or the password database's home folder without it; empty when
// neither knows one.
std::string home_folder();

// Where user_data_folder() is, without making or checking it; empty without
// a home folder.
std::string data_folder_location();

// True when `path` is a folder (not a link) owned by the user and writable by
// nobody else; `why` says why not.
bool private_folder(const std::string& path, std::string& why);
// True when `path` is a regular file (not a link) owned by the user, writable
// by nobody else, in a private folder; `why` says why not.
bool private_file(const std::string& path, std::string& why);

} // namespace fendrel
