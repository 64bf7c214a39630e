// Authenticity of downloaded code: detached Ed25519 signatures checked
// against the trusted key of the tunnel service.
#pragma once

#include <string>

namespace fendrel {

// Name of the file in the data folder that replaces the built-in key.
extern const char* const kPluginKeyFile;

// True when `signature_file` holds a valid signature of `file`'s bytes made
// with the trusted key: `<data_folder>/plugin-key.pub` when that file exists
// (64 hexadecimal digits, whitespace around ignored; anything else trusts
// nothing), the built-in key otherwise. `error` says why not.
bool verify_signature(const std::string& file, const std::string& signature_file,
                      const std::string& data_folder, std::string& error);

} // namespace fendrel
