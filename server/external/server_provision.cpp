// Putting the tunnel plugin in place: download, signature check over the
// compressed bytes, bounded decompression under a temporary name, rename.
#include "server/server.h"

#include "common/DataFolder.h"
#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "net/NetWorkHelper.h"
#include "proxy/PluginSignature.h"
#include "proxy/proxy_client_plugin.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace fs = boost::filesystem;

namespace http {
namespace server2 {

namespace {

// Finds the tunnel plugin on disk or fetches it. download_dll_file_if_not_exit() downloads the
// compressed plugin, then its signature, and hands both to install_signed() by way of
// depress_proxy_client_api(). install_signed() verifies, decompresses, syncs and renames in that
// order, so the final name appears only after every step has succeeded. get_api_dll_path() chooses
// between the user's copy and the installed one, and external_obstacle() tells why sharing cannot
// start. Temporary files are removed on success and failure alike.
const char kPluginUrlPath[] = "/dl/plugins/linux";
const int kSignatureSeconds = 30;
// A plugin of some MiB on a slow line takes longer than the usual bound.
const int kPluginSeconds = 300;

// Looks at the entry itself and does not follow links, so a dangling link counts as present. An
// error, like a missing entry, reads as absent.
bool present(const fs::path& path) {
  boost::system::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A missing file is no error, so clean-up code may call this for a file that was perhaps never
// created.
void remove_quietly(const fs::path& path) {
  boost::system::error_code ec;
  fs::remove(path, ec);
}

// The plugin installed with the program: <program folder>/../lib/fendrel.
fs::path installed_plugin_path() {
  boost::system::error_code ec;
  // Resolves the link to the running program. An empty result tells the caller that there is no
  // installed place to look in.
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  if (ec)
    return fs::path();
  return program.parent_path().parent_path() / "lib" / "fendrel" / PROXY_CLIENT_PLUGIN_NAME;
}

// Flushes a finished file to the disk before it is renamed into place, so
// that a crash cannot leave the final name over missing bytes.
bool sync_file(const std::string& path) {
  // A descriptor opened for reading is enough: fsync() flushes the file's data, whichever
  // descriptor wrote it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

} // namespace

std::string server::plugin_data_folder() {
  return JsonConfig::GetInstance(g_program_name, nullptr)->get_directory();
}

std::string server::get_api_dll_path() {
  const std::string folder = plugin_data_folder();
  // The copy in the data folder comes before the installed one. With ignore_installed_plugin_ set
  // and a data folder at hand, its path is returned even if nothing is there yet.
  const fs::path own = folder.empty() ? fs::path() : fs::path(folder) / PROXY_CLIENT_PLUGIN_NAME;
  if (!own.empty() && (present(own) || ignore_installed_plugin_))
    return own.string();
  const fs::path installed = installed_plugin_path();
  if (!installed.empty() && present(installed))
    return installed.string();
  // Neither copy exists: this is the path a download would fill, or an empty string without a data
  // folder.
  return own.string();
}

std::string server::data_folder_plugin_path() {
  const std::string folder = plugin_data_folder();
  return folder.empty() ? std::string()
                        : (fs::path(folder) / PROXY_CLIENT_PLUGIN_NAME).string();
}

bool server::service_configured() {
  // An empty URL in the settings means that no service is configured.
  return *JsonConfig::GetInstance(g_program_name, nullptr)->get_tunvio_url() != '\0';
}

// Returns the first obstacle found as a text for the user, and an empty string when there is none;
// the exact reason goes to the log. The folder is checked before the plugin inside it.
std::string server::external_obstacle() {
  std::string why;
  if (!fendrel::private_folder(plugin_data_folder(), why)) {
    Logger::error("External sharing refused, no private data folder: ", why);
    return "外网共享需要只属于本用户的数据文件夹(~/.local/share/Fendrel),未能使用";
  }
  const std::string own = data_folder_plugin_path();
  if (present(own) && !fendrel::private_file(own, why)) {
    Logger::error("The plugin in the data folder is not loaded: ", why);
    return "外网访问插件不属于本用户,未加载";
  }
  // A missing plugin is an obstacle only when there is also no service to download it from.
  if (!proxy_plugins_exist() && !service_configured())
    return "外网访问插件未安装";
  return std::string();
}

// get_api_dll_path() may return a path where nothing exists, so the result still has to be looked
// up.
bool server::proxy_plugins_exist() { return present(get_api_dll_path()); }

std::string server::get_proxy_client_plugin_url() {
  return std::string(JsonConfig::GetInstance(g_program_name, nullptr)->get_tunvio_url()) +
         kPluginUrlPath;
}

std::string server::plugin_signature_path() {
  return (fs::path(plugin_data_folder()) / PROXY_CLIENT_PLUGIN_NAME).string() + ".sig";
}

bool server::download_plugin_signature(int seconds) {
  const std::string path = plugin_signature_path();
  // A signature left from an earlier attempt must not be taken for the one of this download.
  remove_quietly(path);
  // The local pointer keeps the helper alive while this thread waits for the result.
  const boost::shared_ptr<http2::NetWorkHelper> network = helper();
  if (!network)
    return false;
  const std::string url = get_proxy_client_plugin_url() + ".sig";
  http2::download_limits limits;
  limits.max_bytes = kSignatureBytes;
  limits.seconds = seconds;
  boost::shared_ptr<http2::HttpResult> result =
      network->async_download_file(url, path, http2::progress_function(), limits);
  // Blocks the calling thread, with the same number of seconds as the transfer's own limit.
  const int code = result->wait(seconds);
  if (code != 0) {
    Logger::error("Download of the plugin signature failed,code:", code, ",info:",
                  result->get_error_msg());
    remove_quietly(path);
    return false;
  }
  return true;
}

// Returns true at once if a plugin is already present, and otherwise only after a verified one is
// in place. It blocks through both downloads, so the caller must be able to wait for minutes.
bool server::download_dll_file_if_not_exit() {
  if (proxy_plugins_exist())
    return true;
  if (!service_configured())
    return false;
  proxy_client_status(proxy_download_start, 0, "下载外网访问API");
  const std::string url = get_proxy_client_plugin_url();
  Logger::info("download plugin from url:", url);
  const std::string compressed =
      (fs::path(plugin_data_folder()) / PROXY_CLIENT_PLUGIN_NAME).string() + ".bz2";

  // Stays -1 when there is no helper, so that case ends in the same failure branch as a failed
  // transfer, and the start status still gets its end status.
  int code = -1;
  std::string error;
  if (const boost::shared_ptr<http2::NetWorkHelper> network = helper()) {
    namespace ph = boost::placeholders;
    boost::shared_ptr<http2::HttpResult> result = network->async_download_file(
        url, compressed, boost::bind(&server::download_progress, this, ph::_1, ph::_2, ph::_3),
        plugin_download_limits());
    code = result->wait(kPluginSeconds);
    error = result->get_error_msg();
  } else {
    error = "stopped";
  }
  proxy_client_status(proxy_download_end, code, error);
  if (code != 0) {
    Logger::error("download_dll_file_if_not_exit() failed,info:", error);
    remove_quietly(compressed);
    return false;
  }
  // A signature that cannot be had fails the check below like a wrong one.
  download_plugin_signature(kSignatureSeconds);
  // The compressed file has served its purpose whatever the outcome, so it is removed before the
  // result is looked at.
  const bool ok = depress_proxy_client_api(compressed);
  remove_quietly(compressed);
  if (!ok) {
    Logger::error("depress_proxy_client_api() failed!", compressed);
    return false;
  }
  return true;
}

http2::download_limits server::plugin_download_limits() {
  http2::download_limits limits;
  // The same bound that plugin_kind() passes to the signature check, so a download within the
  // limit is not refused there for its size.
  limits.max_bytes = kPluginCompressedBytes;
  limits.seconds = kPluginSeconds;
  return limits;
}

// Each step runs only while ok holds, so why keeps the reason of the first failure. The signature
// file is removed in every case; the compressed file is left to the caller.
bool server::install_signed(const std::string& compressed, const std::string& signature,
                            const std::string& target, const signed_kind& kind, std::string& why) {
  // Nothing of the download is decompressed before its signature holds.
  bool ok = fendrel::verify_download(compressed, signature, kind.purpose, kind.compressed_bytes,
                                     plugin_data_folder(), why);
  const fs::path destination(target);
  boost::system::error_code ec;
  // Staged in the destination's own folder, because a rename replaces a file in one step only
  // within a file system. The random part keeps two runs from writing to the same name. An error
  // from unique_path() is caught by the next test.
  const fs::path staged = destination.parent_path() /
                          fs::unique_path(destination.filename().string() + ".%%%%-%%%%-%%%%.tmp", ec);
  if (ok && (ec || !depress_file(compressed, staged.string(), kind.decompressed_bytes))) {
    why = "not decompressed: " + compressed;
    ok = false;
  }
  if (ok && !sync_file(staged.string())) {
    why = "could not be written: " + staged.string();
    ok = false;
  }
  if (ok) {
    // Replaces an earlier plugin in one step: whoever opens the name gets the old file or the new
    // one, never part of one.
    fs::rename(staged, destination, ec);
    if (ec) {
      why = "could not be put in place: " + ec.message();
      ok = false;
    }
  }
  if (!ok)
    remove_quietly(staged);
  remove_quietly(signature);
  return ok;
}

bool server::depress_proxy_client_api(const std::string& source) {
  proxy_client_status(proxy_depress_start, 0, "开始解压缩...");
  const std::string plugin = (fs::path(plugin_data_folder()) / PROXY_CLIENT_PLUGIN_NAME).string();
  std::string why;
  // The start status is followed by an end status in both cases, with 0 for success and 1 for
  // failure.
  const bool ok = install_signed(source, plugin_signature_path(), plugin, plugin_kind(), why);
  if (ok) {
    proxy_client_status(proxy_depress_end, 0, "解压缩结束");
  } else {
    Logger::error("Plugin refused: ", why);
    proxy_client_status(proxy_depress_end, 1, "解压缩失败");
  }
  return ok;
}

const server::signed_kind& server::plugin_kind() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const signed_kind kind{fendrel::kPluginPurpose, kPluginCompressedBytes,
                                kPluginDecompressedBytes};
  return kind;
}

const server::signed_kind& server::page_script_kind() {
  // The page script takes its own purpose and size bounds into the same kind of check.
  static const signed_kind kind{fendrel::kPageScriptPurpose, kScriptCompressedBytes,
                                kScriptDecompressedBytes};
  return kind;
}

// Each failure inside the try block ends in one place, which logs it, removes the destination and
// returns false. That removal also happens when the source was unusable from the start, so the
// destination must be a temporary name and not a file worth keeping.
bool server::depress_file(const std::string& source, const std::string& destination,
                          std::uint64_t max_bytes) {
  std::string reason;
  try {
    boost::system::error_code ec;
    // Opening a FIFO would block; an empty file is no bzip2 stream either.
    if (!fs::is_regular_file(source, ec) || fs::file_size(source, ec) == 0)
      throw std::runtime_error("no compressed data");
    std::ifstream in(source, std::ios::binary);
    if (!in)
      throw std::runtime_error("cannot open the source");
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error("cannot open the destination");
    // Read through the buffer itself: the decompressor's error then reaches
    // the log with its own text instead of a bare stream state.
    boost::iostreams::filtering_streambuf<boost::iostreams::input> stream;
    // Filters are pushed first and the source last, which completes the chain. The chain refers to
    // in, so in is declared before it and outlives it.
    stream.push(boost::iostreams::bzip2_decompressor(), 4096);
    stream.push(in, 4096);
    char buffer[4096];
    std::uint64_t written = 0;
    for (std::streamsize n; (n = stream.sgetn(buffer, sizeof buffer)) > 0;) {
      // Counted before writing, so the file never grows past max_bytes. With a bound of 10000, two
      // full blocks make 8192 bytes; a third would make 12288 and throws unwritten.
      written += static_cast<std::uint64_t>(n);
      if (written > max_bytes)
        throw std::runtime_error("more than " + std::to_string(max_bytes) + " bytes decompressed");
      out.write(buffer, n);
    }
    if (in.bad())
      throw std::runtime_error("reading failed");
    // Closing flushes what is still buffered. A failed write leaves the stream in a failed state,
    // so the one test after this catches errors of the loop and of the close.
    out.close();
    if (!out)
      throw std::runtime_error("writing failed");
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  Logger::error("depress_file:", source, ",failed,info:", reason);
  remove_quietly(destination);
  return false;
}

} // namespace server2
} // namespace http
