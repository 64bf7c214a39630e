// Authenticity of downloaded code: detached Ed25519 signatures checked
// against the trusted key of the tunnel service.
#pragma once

#include <cstdint>
#include <string>

namespace fendrel {

// Name of the file in the data folder that replaces the built-in key.
extern const char* const kPluginKeyFile;

// What a signature is for: a signature made for one never passes for the other.
extern const char* const kPluginPurpose;
extern const char* const kPageScriptPurpose;

// The message a download's signature covers: "fendrel-signed-v1 ", the
// purpose, a line feed, then the downloaded (compressed) bytes.
std::string signed_message_prefix(const std::string& purpose);

// True when `signature_file` holds exactly one signature (64 bytes) of
// `file`'s bytes for `purpose`, made with the trusted key:
// `<data_folder>/plugin-key.pub` when that file exists (64 hexadecimal
// digits, whitespace around ignored; anything else trusts nothing), the
// built-in key otherwise. A file of more than `max_bytes` is refused unread.
// `error` says why not.
bool verify_download(const std::string& file, const std::string& signature_file,
                     const std::string& purpose, std::uint64_t max_bytes,
                     const std::string& data_folder, std::string& error);

} // namespace fendrel
