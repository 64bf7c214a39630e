// Program name and version.
#include "common/program.h"

namespace http {
namespace server2 {

const char* const g_program_name = "FendrelShare";
const int g_version = 10003;

} // namespace server2
} // namespace http
