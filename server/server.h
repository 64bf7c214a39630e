// The web file server object and its request handler.
#pragma once

#include "server/access/guess_throttle.h"
#include "server/access/host_check.h"
#include "server/files/file_cache.h"
#include "server/httpd/async_server.h"
#include "server/share_auth.h"
#include "server/upload/tus_service.h"
#include "server/upload/upload.h"
#include "server/thumbnails/thumbnail_service.h"
#include "server/zip/zip_download.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>

namespace boost {
class thread;
}
namespace http2 {
class NetWorkHelper;
struct download_limits;
}
class ProxyClientAPI;

namespace http {
namespace server2 {

// The handler the HTTP layer calls for every request: GET and HEAD are
// answered from the cache, any other method with 405.
class file_server {
public:
  explicit file_server(file_cache& cache);
  void operator()(const httpd::request& request, httpd::connection_ptr connection);

  // With a password, every request must carry it as Basic authorization or
  // is answered 401; empty: no password. Safe while the server runs: the
  // next request is checked against the new password, and browsers let in
  // under an earlier one must give the new one.
  void set_share_password(const std::string& password);

  // With uploads on, OPTIONS and PUT are answered (upload_service), the
  // resumable uploads of "<folder>?tus" (tus_service) and MKCOL; off, they
  // get 405 like every other method. Call before the server runs.
  void allow_upload(bool on, upload_limits limits = {});
  bool upload_allowed() const { return uploads_ != nullptr; }
  // Ends the uploads' disk work; the server calls it when it goes away.
  void stop_uploads();
  // Folder downloads as zip archives; their threads end before the server.
  zip_download& zips() { return zips_; }
  // The host names requests may be addressed to; others get 421.
  host_check& hosts() { return hosts_; }

  // Thumbnails and previews ("?thumb", "?preview"); off (404) until turned
  // on. Call before the server runs.
  void enable_thumbnails(thumbnail_service::settings settings);
  // Null while off.
  thumbnail_service* thumbnails() { return thumbnails_.get(); }
  // Ends the thumbnail workers, which hold connections; the server calls it
  // when it goes away.
  void stop_thumbnails();

  file_cache& cache;

private:
  // True when the request may be served now; otherwise it was answered, or
  // waits for its turn at the password and is answered (or served) then.
  bool admitted(const httpd::request& request, const httpd::connection_ptr& connection);
  void serve(const httpd::request& request, httpd::connection_ptr connection);

  // Replaced whole, through atomic loads and stores, while requests read it.
  std::shared_ptr<const std::string> share_password_;
  host_check hosts_;
  // Shared with the guess waiting for its turn, which may outlive a stop.
  std::shared_ptr<guess_throttle> throttle_;
  // Declared in the order they are made: the store outlives the uploads'
  // writer threads, which sweep with its rule.
  std::unique_ptr<tus_store> resumable_store_;
  std::unique_ptr<upload_service> uploads_;
  std::unique_ptr<tus_service> resumable_;
  zip_download zips_;
  std::unique_ptr<thumbnail_service> thumbnails_;
};

using server_options = httpd::server_options<file_server>;

class server : public httpd::async_server<file_server> {
public:
  enum proxy_actions {
    proxy_download_start = 1,
    proxy_download_end = 3,
    proxy_depress_start = 4,
    proxy_depress_end = 5,
    proxy_client_start = 6,
    proxy_client_run = 7,
    proxy_connected = 8,
    proxy_client_stop = 9,
    proxy_update_notice = 10,
  };

  // Opens nothing yet; run() listens.
  server(server_options& options, file_cache& cache);
  ~server() override;

  // Budget of the file cache: files of the shared folder kept at most, and
  // their bytes; 0 keeps the cache's default. Before run().
  void cache_budget(std::size_t files, std::size_t bytes);

  // Progress hook of downloads the server starts; false cancels.
  virtual bool download_progress(unsigned int content_length, unsigned int read_length, int code);
  // Tunnel status reports; the base does nothing.
  virtual void proxy_client_status(proxy_actions action, int code, const std::string& text);
  virtual void on_proxy_connect_success();
  virtual void on_proxy_connect_failed(int code);

  // From any thread: stops the download service, the tunnel and the
  // listener, so that run() returns. Harmless when repeated.
  void stop();
  // The tunnel and the listener only.
  void stop_server();

  // --- Tunnel (external/server_tunnel.cpp) ---
  // Starts the tunnel with the stored account: provisions the plugin, makes
  // a client and runs it on the tunnel thread. True when it runs.
  bool startProxyClient();
  // Stops the tunnel and waits for its thread; reports the stop first.
  // Never on the tunnel thread.
  void stopProxyClient();
  // Body of the tunnel thread: runs the plugin, restarting it after
  // recoverable ends.
  void run_in_background();
  // Callbacks handed to the plugin; they find their server through the
  // reserved record.
  static void on_proxy_connect_success_();
  static void on_proxy_connect_failed_(int code);
  bool proxy_running();
  // After a failed start: a data-folder plugin that could not be loaded is
  // deleted, so that the next start provides a fresh one.
  void forget_unloadable_plugin();
  bool isOnline();
  bool testOnline();

  // --- Plugin provisioning (external/server_provision.cpp) ---
  // Bounds of signed downloads and of what they decompress to.
  static constexpr std::uint64_t kSignatureBytes = 64;
  static constexpr std::uint64_t kUpdateAnswerBytes = 64 << 10;
  static constexpr std::uint64_t kScriptCompressedBytes = 1 << 20;
  static constexpr std::uint64_t kScriptDecompressedBytes = 4 << 20;
  static constexpr std::uint64_t kPluginCompressedBytes = 32 << 20;
  static constexpr std::uint64_t kPluginDecompressedBytes = 64 << 20;
  // What a signed download is and how large it may be.
  struct signed_kind {
    const char* purpose;
    std::uint64_t compressed_bytes;
    std::uint64_t decompressed_bytes;
  };
  static const signed_kind& plugin_kind();
  static const signed_kind& page_script_kind();
  // Size bound and deadline of a plugin download.
  static http2::download_limits plugin_download_limits();
  // A tunnel service is configured ("tunvio_url" set); without one nothing
  // is ever asked of any service.
  static bool service_configured();
  // Why external sharing cannot start, as the status text the user reads;
  // empty when it can (a missing plugin that a service can provide included).
  std::string external_obstacle();
  // The plugin file of the data folder; empty without a private data folder.
  static std::string data_folder_plugin_path();
  // The per-user data folder: plugin, its downloads and page files live
  // there. Empty when there is no private one.
  static std::string plugin_data_folder();
  // The plugin to load: the data folder's copy, else the one installed
  // beside the program, else where a download will put it.
  std::string get_api_dll_path();
  bool proxy_plugins_exist();
  std::string get_proxy_client_plugin_url();
  // Where the detached signature of a plugin download is kept until checked.
  static std::string plugin_signature_path();
  // Downloads the plugin's signature; false when it could not be had.
  bool download_plugin_signature(int seconds);
  bool download_dll_file_if_not_exit();
  // Checks the signature of `source`, decompresses it under a temporary name
  // and only then renames it to the plugin file of the data folder.
  bool depress_proxy_client_api(const std::string& source);
  // Checks `compressed` against `signature` for `kind`, then decompresses it
  // under a temporary name beside `target` and only then renames it to
  // `target`; the signature file is removed. `why` says what failed.
  static bool install_signed(const std::string& compressed, const std::string& signature,
                             const std::string& target, const signed_kind& kind,
                             std::string& why);
  // bzip2 `source` to `destination`, at most `max_bytes` of it; a failure
  // leaves no destination.
  static bool depress_file(const std::string& source, const std::string& destination,
                           std::uint64_t max_bytes);

  // --- Update check and page files (external/server_update.cpp) ---
  // Asks the service for updates unless it was asked in the last day.
  void request_need_update(boost::function<void(const Json::Value&)> callback);
  // Downloads page file `name`, checks it and registers it under `key`.
  void add_extern_file_to_cache(const std::string& name, const std::string& key);
  bool download_extern_file_callback(const std::string& key, const std::string& temporary,
                                     unsigned int content_length, unsigned int read_length,
                                     int code);
  // An update answer forced an update and stopped the server.
  bool update_forced() const { return update_forced_; }
  // From the download thread: ends the tunnel and the listener without
  // waiting for them; the owner's stop() joins.
  void stop_for_update();

  file_cache& cache;
  // Tunnel members: set by the tunnel start, released by stopProxyClient.
  boost::shared_ptr<ProxyClientAPI> proxy_client;
  boost::shared_ptr<boost::thread> proxy_thread;
  std::string port;
  // The address the share listens on, as configured.
  std::string address;
  std::string proxy_params;
  boost::shared_ptr<http2::NetWorkHelper> network_helper;
  // The download service, or null once stop() began; any thread.
  boost::shared_ptr<http2::NetWorkHelper> helper();

private:
  // Sleeps `delay` or until a stop is asked of `client`.
  void pause_tunnel(const boost::shared_ptr<ProxyClientAPI>& client, std::chrono::milliseconds delay);

  std::mutex helper_mutex_;
  // Start and stop of the tunnel, one at a time.
  std::mutex proxy_lifecycle_mutex_;
  file_server& handler_;
  // Guards proxy_client against the tunnel thread's re-initialisation and
  // wakes its pauses.
  std::mutex proxy_mutex_;
  std::condition_variable proxy_wake_;
  // Set by stop(): no tunnel may start afterwards.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> update_forced_{false};
  // The installed plugin was reported outdated: the next one comes from the service.
  bool ignore_installed_plugin_ = false;
};

// Update answer handler: merges the answer into the settings and hands it on.
class request_need_update_call_back {
public:
  request_need_update_call_back(server* owner, boost::function<void(const Json::Value&)> callback)
      : server_(owner), callback_(std::move(callback)) {}
  void operator()(const Json::Value& answer);

private:
  server* server_;
  boost::function<void(const Json::Value&)> callback_;
};

} // namespace server2
} // namespace http
