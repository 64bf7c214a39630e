// Downloaded code through decompression and the signature check: whatever
// bytes arrive, only the signed plugin is ever put in place, whole, and no
// partial or unchecked file is left behind.
#include "fuzz_support.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "proxy/PluginSignature.h"
#include "server/server.h"

#include <boost/filesystem.hpp>

#include <bzlib.h>
#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = boost::filesystem;

namespace {

unsigned char g_public[crypto_sign_PUBLICKEYBYTES];
unsigned char g_secret[crypto_sign_SECRETKEYBYTES];
std::string g_work;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libbz2 on its own: true when `in` is complete bzip2 streams, one after
// another as bzip2 -d reads them (only the first when `first_only`), with
// nothing after them.
bool reference_decompress(const std::string& in, std::string& out, bool first_only) {
  std::size_t used = 0;
  do {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
      return false;
    stream.next_in = const_cast<char*>(in.data() + used);
    stream.avail_in = static_cast<unsigned>(in.size() - used);
    char buffer[4096];
    int rc;
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      rc = BZ2_bzDecompress(&stream);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (rc == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0) && out.size() < (64u << 20));
    used = in.size() - stream.avail_in;
    BZ2_bzDecompressEnd(&stream);
    if (rc != BZ_STREAM_END)
      return false;
  } while (!first_only && used < in.size());
  return used == in.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string scratch = fuzz::scratch_folder("plugin");
  setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  // The data folder is the settings store's folder: opened here first, so the
  // harness's key never lands in the shared temporary folder.
  const std::string data = scratch + "/data";
  fs::create_directories(data);
  JsonConfig::GetInstance(http::server2::g_program_name, data.c_str());
  // The harness's own key pair replaces the built-in key.
  FUZZ_CHECK(sodium_init() >= 0);
  crypto_sign_keypair(g_public, g_secret);
  char hex[2 * sizeof g_public + 1];
  sodium_bin2hex(hex, sizeof hex, g_public, sizeof g_public);
  const std::string data_folder = http::server2::server::plugin_data_folder();
  FUZZ_CHECK(data_folder == data);
  write_file(data_folder + "/plugin-key.pub", std::string(hex) + "\n");
  g_work = scratch + "/work";
  fs::create_directories(g_work);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: 1 = the harness signs what libbz2 makes of the rest, 2 = the
  // signature is the input's next 64 bytes, else none. Then the download.
  if (size < 1)
    return 0;
  const int mode = data[0] % 3;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string signature;
  if (mode == 2) {
    if (rest.size() < crypto_sign_BYTES)
      return 0;
    signature = rest.substr(0, crypto_sign_BYTES);
    rest.erase(0, crypto_sign_BYTES);
  }
  std::string expected;
  const bool decompresses = reference_decompress(rest, expected, true);
  // What is signed: the purpose, then the download as it came.
  const std::string message = fendrel::signed_message_prefix(fendrel::kPluginPurpose) + rest;
  if (mode == 1) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), g_secret);
    signature.assign(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  fuzz::empty_folder(g_work);
  const std::string compressed = g_work + "/plugin.bz2";
  const std::string signature_file = g_work + "/plugin.sig";
  const std::string target = g_work + "/proxy_client_online.api";
  write_file(compressed, rest);
  if (mode != 0)
    write_file(signature_file, signature);

  std::string why;
  const bool installed = http::server2::server::install_signed(
      compressed, signature_file, target, http::server2::server::plugin_kind(), why);

  if (installed) {
    const std::string plugin = read_file(target);
    FUZZ_CHECK(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                           reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), g_public) == 0);
    FUZZ_CHECK(mode != 0);
    FUZZ_CHECK(!rest.empty());
    // Streams one after another decompress as bzip2 -d makes them.
    std::string whole;
    if (mode == 1 && (decompresses || reference_decompress(rest, whole, false)))
      FUZZ_CHECK(plugin == (decompresses ? expected : whole));
  } else {
    FUZZ_CHECK(!why.empty());
    if (mode == 1 && decompresses && !rest.empty())
      std::fprintf(stderr, "refused: %s\n", why.c_str());
    // A well-formed download with a good signature is never refused.
    FUZZ_CHECK(!(mode == 1 && decompresses && !rest.empty()));
  }
  // Left in the folder: the download itself and, when accepted, the plugin.
  for (fs::directory_iterator it(g_work), end; it != end; ++it) {
    const std::string name = it->path().string();
    FUZZ_CHECK(name == compressed || (installed && name == target));
  }
  return 0;
}
