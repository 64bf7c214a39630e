// The Authorization header against the share password: only "Basic" with the
// exact password after the user name's colon gets in, and the header a
// browser sends for the right password always does.
#include "fuzz_support.h"

#include "server/share_auth.h"

#include <sodium.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Base64 as the header carries it, padded or not, through libsodium.
bool decode(const std::string& text, std::string& out) {
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t size = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          variant) == 0) {
      out.assign(reinterpret_cast<const char*>(bytes.data()), size);
      return true;
    }
  }
  return false;
}

std::string basic(const std::string& credentials) {
  std::string text(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(credentials.data()),
                    credentials.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return "Basic " + text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: the password's length; then the password, then the header value.
  if (size < 1)
    return 0;
  const std::size_t length = std::min<std::size_t>(data[0] % 33, size - 1);
  const std::string password(reinterpret_cast<const char*>(data + 1), length);
  const std::string value(reinterpret_cast<const char*>(data + 1 + length), size - 1 - length);
  FUZZ_CHECK(sodium_init() >= 0);

  if (http::server2::share_password_matches(value, password)) {
    // Blanks, the scheme in any case, blanks, Base64 of "user:password".
    const std::size_t begin = value.find_first_not_of(" \t");
    FUZZ_CHECK(begin != std::string::npos && strncasecmp(value.c_str() + begin, "basic", 5) == 0);
    const std::size_t token = value.find_first_not_of(" \t", begin + 5);
    FUZZ_CHECK(token != std::string::npos && token > begin + 5);
    const std::string encoded = value.substr(token, value.find_last_not_of(" \t") + 1 - token);
    std::string credentials;
    FUZZ_CHECK(decode(encoded, credentials));
    const std::size_t colon = credentials.find(':');
    FUZZ_CHECK(colon != std::string::npos && credentials.substr(colon + 1) == password);
  }

  // The header a browser makes, with the value's bytes as the user name.
  std::string user = value.substr(0, 64);
  user.erase(std::remove(user.begin(), user.end(), ':'), user.end());
  FUZZ_CHECK(http::server2::share_password_matches(basic(user + ":" + password), password));
  FUZZ_CHECK(!http::server2::share_password_matches(basic(user + ":" + password + "x"), password));
  if (!password.empty())
    FUZZ_CHECK(!http::server2::share_password_matches(basic(user + ":" + password.substr(1)), password));
  FUZZ_CHECK(!http::server2::share_password_matches(basic(user), password));
  return 0;
}
