// What the server asks the tunnel service at each start: whether an update
// is due, and the page script the listing pages load.
#include "server/server.h"

#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "net/NetWorkHelper.h"
#include "server/files/resouces_sources.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace fs = boost::filesystem;

namespace http {
namespace server2 {

namespace {

JsonConfig* store() { return JsonConfig::GetInstance(g_program_name, nullptr); }

// The answer comes over the network: it may set what it is about and
// nothing else, neither the user's choices nor where the program fetches from.
const char* const kUpdateMembers[] = {"needUpdate", "forcedUpdate", "currentVersion", "updateUrl"};
const int kAnswerSeconds = 30;
const int kScriptSeconds = 60;

// Strict on type: a missing member reads as null and so as false, and so do the number 1 and the
// string "true".
bool is_true(const Json::Value& value) { return value.isBool() && value.asBool(); }

// The error_code overload keeps a failed removal from throwing inside a download callback. A file
// that is already gone is fine too.
void remove_quietly(const std::string& path) {
  boost::system::error_code ec;
  fs::remove(path, ec);
}

} // namespace

// Sends at most one query per day after a usable answer. The stored time is written only when such
// an answer arrives, so a failed query is repeated at the next call. On an early return the
// callback is not called.
void server::request_need_update(boost::function<void(const Json::Value&)> callback) {
  if (!service_configured())
    return;
  JsonConfig* config = store();
  const Json::Value last = config->get_json("queryUpdateTime");
  // With no stored time, or one that is not an integer, the wait is skipped and the query goes out
  // at once.
  if (last.isInt64() || last.isUInt64()) {
    // Differences are taken in 32 bits, as the stored times always were.
    const uint32_t now = static_cast<uint32_t>(resources::get_current_seconds());
    const uint32_t then = static_cast<uint32_t>(last.isInt64() ? last.asInt64() : last.asUInt64());
    // A difference of 86399 returns and 86400 asks again. The signed cast makes a stored time 100
    // seconds ahead of the clock give -100, which also returns.
    if (static_cast<int32_t>(now - then) < 86400)
      return;
  }
  const std::string url = std::string(config->get_tunvio_url()) + "/config/fendrelweb?a=1&v=" +
                          std::to_string(g_version) + "&n=linux";
  http2::download_limits limits;
  limits.max_bytes = kUpdateAnswerBytes;
  limits.seconds = kAnswerSeconds;
  if (const boost::shared_ptr<http2::NetWorkHelper> network = helper())
    network->async_request_url_in_json(url, request_need_update_call_back(this, callback), limits);
}

// Handles the answer to request_need_update. Anything but an object stores nothing and reaches the
// callback as a null value. An object is filtered and saved first, then goes either to the
// callback or to the log and the forced stop.
void request_need_update_call_back::operator()(const Json::Value& answer) {
  if (!answer.isObject()) {
    Logger::error("Query update version failed!");
    if (callback_)
      callback_(Json::Value());
    return;
  }
  const bool need_update = is_true(answer["needUpdate"]);
  const bool forced_update = is_true(answer["forcedUpdate"]);
  const Json::Value& version = answer["currentVersion"];
  const long long current_version = version.isInt64() ? version.asInt64() : 0;
  std::string update_url;
  if (need_update && answer["updateUrl"].isString())
    update_url = answer["updateUrl"].asString();

  Json::Value merged(Json::objectValue);
  // Absent members are skipped, so merged holds no nulls in their place.
  for (const char* key : kUpdateMembers) {
    if (answer.isMember(key))
      merged[key] = answer[key];
  }
  // merged holds only members of the answer, so a smaller size means something was left out: five
  // members with four known ones gives 4 < 5.
  if (merged.size() < answer.size()) {
    static std::once_flag ignored_once;
    std::call_once(ignored_once, [] {
      Logger::notify("Update answer: members other than needUpdate, forcedUpdate, currentVersion "
                     "and updateUrl are ignored");
    });
  }
  JsonConfig* config = store();
  config->update(merged);
  // Starts the one-day wait that request_need_update checks.
  config->set_json("queryUpdateTime", Json::Value(static_cast<Json::Int64>(
                                          resources::get_current_seconds())));
  config->save();

  // The callback gets the whole answer, not the filtered one, and takes over: no log line and no
  // forced stop follow.
  if (callback_) {
    callback_(answer);
    return;
  }
  if (need_update && Logger::hasInited())
    Logger::instance()->log(Logger::level_warning, "有新版本:", current_version, ",下载地址",
                            update_url);
  if (forced_update) {
    Logger::error("软件需要更新才能使用!下载地址", update_url);
    server_->stop_for_update();
  }
}

// Chains two downloads, the second started from the first one's callback. Both callbacks keep a
// plain pointer to this server, so it must outlive them.
void server::add_extern_file_to_cache(const std::string& name, const std::string& key) {
  const boost::shared_ptr<http2::NetWorkHelper> network = helper();
  if (!network || !service_configured() || plugin_data_folder().empty())
    return;
  const std::string url = std::string(store()->get_tunvio_url()) + "/dl/rc/" + name;
  // For the name a.js the files are a.js.tmp and a.js.tmp.sig. download_extern_file_callback
  // rebuilds the second name from the first, so the suffix must stay the same in both places.
  const std::string temporary = (fs::path(plugin_data_folder()) / name).string() + ".tmp";
  const std::string signature = temporary + ".sig";
  // The script runs in every visitor's browser: its signature comes first,
  // and the script is fetched only when there is one to check it against.
  http2::download_limits signature_limits;
  signature_limits.max_bytes = kSignatureBytes;
  signature_limits.seconds = kAnswerSeconds;
  network->async_download_file(
      url + ".sig", signature,
      [this, url, key, temporary, signature](unsigned, unsigned, int code) {
        // Code -1 is neither success nor failure: the files are left alone. Only 0 leads on to the
        // script.
        if (code == -1)
          return true;
        if (code != 0) {
          Logger::error("Download external file failed:", code, "file:", key, ".sig");
          remove_quietly(signature);
          return false;
        }
        namespace ph = boost::placeholders;
        http2::download_limits limits;
        limits.max_bytes = kScriptCompressedBytes;
        limits.seconds = kScriptSeconds;
        if (const boost::shared_ptr<http2::NetWorkHelper> network = helper())
          network->async_download_file(url, temporary,
                                       boost::bind(&server::download_extern_file_callback, this,
                                                   key, temporary, ph::_1, ph::_2, ph::_3),
                                       limits);
        return true;
      },
      signature_limits);
}

// Runs for the script once its signature is on disk. With code 0 it installs the script through
// the signature check, and only an installed file goes into the cache.
bool server::download_extern_file_callback(const std::string& key, const std::string& temporary,
                                           unsigned int, unsigned int, int code) {
  if (code == -1)
    return true;
  const std::string signature = temporary + ".sig";
  if (code != 0) {
    Logger::error("Download external file failed:", code, "file:", key);
    remove_quietly(signature);
    remove_quietly(temporary);
    return false;
  }
  // Flattens the key to one file name: /scripts/customer.js becomes _scripts_customer.js. The key
  // itself keeps its slashes, as the cache needs it as a URL path.
  std::string name = key;
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string target = (fs::path(store()->get_directory()) / name).string();
  std::string why;
  const bool ok = install_signed(temporary, signature, target, page_script_kind(), why);
  // The download goes whether or not it was accepted, but only after install_signed is done with
  // it.
  remove_quietly(temporary);
  if (!ok) {
    Logger::error("Page file refused, the placeholder stays: ", why);
    return false;
  }
  // Replaces the entry stored under /_external_ plus the key, which for /scripts/customer.js is
  // the embedded placeholder. The result is false if the installed file cannot be loaded or is
  // empty.
  return cache.add_extern_file(target, key);
}

} // namespace server2
} // namespace http
