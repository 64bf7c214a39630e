// Basic authorization for the share, compared through digests in constant time.
#include "server/share_auth.h"

#include "server/files/header_value.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace http {
namespace server2 {

namespace {

using digest = unsigned char[crypto_generichash_BYTES];

// Gives an unkeyed hash of fixed length for input of any size, so matches() can hand two equally
// long buffers to sodium_memcmp() whatever the lengths of the passwords.
void digest_of(const char* data, std::size_t size, digest out) {
  crypto_generichash(out, crypto_generichash_BYTES, reinterpret_cast<const unsigned char*>(data),
                     size, nullptr, 0);
}

// The buffer rounds up: 7 unpadded characters get 6 bytes and decode to 5. Padded Base64 is tried
// first, then unpadded; because no end pointer is passed, trailing characters that are not Base64
// make a try fail.
bool decode_base64(const char* text, std::size_t size, std::vector<unsigned char>& out) {
  out.assign(size / 4 * 3 + 3, 0);
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t decoded = 0;
    if (sodium_base642bin(out.data(), out.size(), text, size, nullptr, &decoded, nullptr, variant) ==
        0) {
      out.resize(decoded);
      return true;
    }
  }
  return false;
}

bool matches(const std::string& value, const std::string& password) {
  // sodium_init() answers 1 when the library was already initialised, so only a negative result
  // counts as failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    return false;
  std::size_t begin = 0;
  std::size_t end = value.size();
  trim_blanks(value, begin, end);
  // The scheme name is case-insensitive and needs at least one blank after it.
  static const char kScheme[] = "basic";
  const std::size_t scheme_size = sizeof(kScheme) - 1;
  if (!starts_longer_nocase(value, begin, end, kScheme) || !is_blank(value[begin + scheme_size]))
    return false;
  begin += scheme_size;
  trim_blanks(value, begin, end);

  std::vector<unsigned char> credentials;
  if (begin == end || !decode_base64(value.data() + begin, end - begin, credentials))
    return false;
  // The first colon splits the pair, so a password may hold colons itself: "ann:a:b" offers "a:b".
  const auto colon = std::find(credentials.begin(), credentials.end(), ':');
  const bool has_colon = colon != credentials.end();
  digest offered;
  digest expected;
  const std::size_t at = static_cast<std::size_t>(colon - credentials.begin());
  // Without a colon zero bytes are hashed and the comparison still runs; has_colon in the result
  // then refuses the value, even when the share password is empty.
  digest_of(has_colon ? reinterpret_cast<const char*>(credentials.data()) + at + 1 : "",
            has_colon ? credentials.size() - at - 1 : 0, offered);
  digest_of(password.data(), password.size(), expected);
  const bool same = sodium_memcmp(offered, expected, sizeof(digest)) == 0;
  // The decoded password is wiped before its memory is freed; sodium_memzero() is not optimised
  // away as a plain memset() could be.
  sodium_memzero(credentials.data(), credentials.size());
  sodium_memzero(offered, sizeof(digest));
  sodium_memzero(expected, sizeof(digest));
  return has_colon && same;
}

} // namespace

long long retry_after_seconds(std::chrono::milliseconds wait) noexcept {
  // Rounds up: 1000 ms gives 1, 1001 ms gives 2, and a zero or negative wait still gives 1.
  return std::max<long long>(1, (wait.count() + 999) / 1000);
}

bool share_password_matches(const std::string& authorization_value,
                            const std::string& password) noexcept {
  // Allocation in matches() can throw, which would end the process in a noexcept function; here it
  // counts as a wrong password.
  try {
    return matches(authorization_value, password);
  } catch (...) {
    return false;
  }
}

} // namespace server2
} // namespace http
