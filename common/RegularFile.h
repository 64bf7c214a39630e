// Reading small files that must be regular files.
#pragma once

#include <string>

namespace fendrel {

// Appends the whole of PATH to CONTENTS. False when PATH cannot be opened or
// is not a regular file: a FIFO or a device must not block or stall the
// caller, and a folder cannot be read.
bool read_regular_file(const std::string& path, std::string& contents);

} // namespace fendrel
