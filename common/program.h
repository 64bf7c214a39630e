// Program name and version shared by the settings store, the log and the update query.
#pragma once

namespace http {
namespace server2 {

// Name of the settings store and base name of the log files.
extern const char* const g_program_name;
// Version number sent with the update query; shown as V1.0003.
extern const int g_version;
// The same version as the package writes it: 1.0003.
extern const char* const g_version_text;

} // namespace server2
} // namespace http
