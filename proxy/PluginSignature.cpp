// Detached Ed25519 signatures over downloads, bound to what they are for.
#include "proxy/PluginSignature.h"

#include <boost/filesystem.hpp>

#include <sodium.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace fendrel {

// Decides whether a downloaded file carries a valid signature for one stated purpose. The check
// picks a single public key, loads the signature, then rebuilds the signed message in memory as a
// purpose line followed by the file's bytes. Every step that fails sets an error text and ends the
// check, so success is reported only after the signature itself has matched.
const char* const kPluginKeyFile = "plugin-key.pub";
const char* const kPluginPurpose = "plugin";
const char* const kPageScriptPurpose = "page-script";

// For "plugin" the result is "fendrel-signed-v1 plugin" and a line feed, 25 bytes. The line feed
// marks where the purpose ends, so a purpose must not contain one. Any change to this text
// invalidates signatures already made.
std::string signed_message_prefix(const std::string& purpose) {
  return "fendrel-signed-v1 " + purpose + "\n";
}

namespace {

// Appends the whole file to `data` when it holds at most `max_bytes`; false
// when it cannot be read or is larger (a FIFO is never opened).
bool read_whole(const std::string& path, std::string& data, std::uint64_t max_bytes = 4096) {
  boost::system::error_code ec;
  if (!boost::filesystem::is_regular_file(path, ec))
    return false;
  // The size is compared before the file is opened, so an oversized download costs no memory.
  const std::uint64_t size = boost::filesystem::file_size(path, ec);
  if (ec || size > max_bytes)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  data.reserve(data.size() + static_cast<std::size_t>(size));
  data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Takes the text by value so it can trim its own copy, such as the line feed an editor leaves at
// the end. `key` may be partly written on failure and is meaningful only after true.
bool parse_hex_key(std::string text, unsigned char (&key)[crypto_sign_PUBLICKEYBYTES]) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
    ++start;
  text.erase(0, start);
  if (text.size() != 2 * crypto_sign_PUBLICKEYBYTES)
    return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  size_t length = 0;
  return sodium_hex2bin(key, sizeof key, text.data(), text.size(), nullptr, &length, nullptr) == 0 &&
         length == sizeof key;
}

bool trusted_key(const std::string& data_folder, unsigned char (&key)[crypto_sign_PUBLICKEYBYTES],
                 std::string& error) {
  const std::string path = (boost::filesystem::path(data_folder) / kPluginKeyFile).string();
  boost::system::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a key file that is present.
  // Reading it then fails and the check stops, with no fallback to the built-in key.
  if (boost::filesystem::exists(boost::filesystem::symlink_status(path, ec))) {
    std::string text;
    // A key file the user put there and got wrong must not fall back to
    // trusting the built-in key.
    if (!read_whole(path, text) || !parse_hex_key(text, key)) {
      error = "unusable key file " + path + " (64 hexadecimal digits expected): nothing is trusted";
      return false;
    }
    return true;
  }
  if (!parse_hex_key(FENDREL_PLUGIN_PUBLIC_KEY, key)) {
    error = "no usable built-in key";
    return false;
  }
  return true;
}

} // namespace

bool verify_download(const std::string& file, const std::string& signature_file,
                     const std::string& purpose, std::uint64_t max_bytes,
                     const std::string& data_folder, std::string& error) {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) {
    error = "libsodium could not start";
    return false;
  }
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  if (!trusted_key(data_folder, key, error))
    return false;
  std::string signature;
  // The size limit refuses a longer file and the second test a shorter one.
  if (!read_whole(signature_file, signature, crypto_sign_BYTES) ||
      signature.size() != crypto_sign_BYTES) {
    error = "no signature of " + std::to_string(crypto_sign_BYTES) + " bytes in " + signature_file;
    return false;
  }
  // read_whole appends, so the prefix stays in front. `max_bytes` limits the file alone: 1000
  // bytes for "plugin" make a message of 1025.
  std::string data = signed_message_prefix(purpose);
  if (!read_whole(file, data, max_bytes)) {
    error = "cannot read " + file + " or it is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  // Zero means a match. A signature made for another purpose fails just as altered bytes do, since
  // both change the message.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  key) != 0) {
    error = "wrong signature for " + file + " as " + purpose;
    return false;
  }
  return true;
}

} // namespace fendrel
