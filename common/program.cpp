// Program name and version.
#include "common/program.h"

#include "common/version.h"

namespace http {
namespace server2 {

const char* const g_program_name = "FendrelShare";
const int g_version = FENDREL_VERSION_NUMBER;
const char* const g_version_text = FENDREL_VERSION_TEXT;

} // namespace server2
} // namespace http
