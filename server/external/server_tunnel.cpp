// The tunnel on the server object: start, run with restarts, stop, and the
// plugin's connect callbacks.
#include "server/server.h"

#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "net/NetWorkHelper.h"
#include "proxy/ProxyClientAPI.h"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace http {
namespace server2 {

namespace {

// The plugin's callbacks carry no argument: they reach the server that
// started the tunnel through this record, so one process runs one tunnel.
reserved_data s_reserved_data = {nullptr, nullptr, 0};

JsonConfig* store() { return JsonConfig::GetInstance(g_program_name, nullptr); }

// A decimal int with an optional sign and nothing else.
bool parse_exit_code(const std::string& text, int& code) {
  if (text.empty() || text.size() > 12)
    return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size())
    return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9')
      return false;
  }
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < INT_MIN || value > INT_MAX)
    return false;
  code = static_cast<int>(value);
  return true;
}

// Pause before re-initialising a client whose last initialisation failed:
// 1 s, doubling, at most 30 s.
std::chrono::milliseconds restart_delay(int failed_inits) {
  const int shift = std::max(0, std::min(failed_inits - 1, 5));
  return std::min(std::chrono::milliseconds(1000 << shift), std::chrono::milliseconds(30000));
}

// Where the tunnel reaches the share: a wildcard listener on its loopback,
// any other address as it is.
std::string tunnel_target(const std::string& address) {
  if (address.empty() || address == "0.0.0.0")
    return "127.0.0.1";
  if (address == "::")
    return "::1";
  return address;
}

} // namespace

bool server::startProxyClient() {
  stopProxyClient();
  std::lock_guard<std::mutex> lifecycle(proxy_lifecycle_mutex_);
  if (stopping_)
    return false;

  JsonConfig* config = store();
  const std::string username = config->get_string("username", "");
  const std::string password = config->get_string("password", "");

  if (!plugin_data_folder().empty() && config->get_int("proxy_need_update", 0) == 1) {
    // Only our own copy goes: an installed plugin stays, but the next one
    // comes from the service and is put before it.
    const boost::filesystem::path plugin =
        boost::filesystem::path(plugin_data_folder()) / PROXY_CLIENT_PLUGIN_NAME;
    boost::system::error_code ec;
    if (boost::filesystem::exists(boost::filesystem::symlink_status(plugin, ec)) &&
        !boost::filesystem::remove(plugin, ec)) {
      Logger::error("Cannot delete the outdated plugin ", plugin.string(), ": ", ec.message());
      proxy_client_status(proxy_client_start, 1, "启动失败");
      return false;
    }
    // Without a service nothing could replace it: the installed one stays in use.
    ignore_installed_plugin_ = service_configured();
    config->set_json("proxy_need_update", Json::Value(0));
  }

  const std::string obstacle = external_obstacle();
  if (!obstacle.empty()) {
    proxy_client_status(proxy_client_start, 1, obstacle);
    return false;
  }
  if (!download_dll_file_if_not_exit())
    return false;

  proxy_client_status(proxy_client_start, 0, "正启动外网服务...");
  // Port "0" lets the system choose; the plugin needs the one it chose.
  std::string local_port = port;
  if (port == "0") {
    if (const unsigned short bound = wait_until_listening(std::chrono::seconds(10)))
      local_port = std::to_string(bound);
  }
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    // A stop that came while the plugin was being fetched wins.
    if (stopping_)
      return false;
    proxy_params = "ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=" + local_port +
                   "&ps[2].n=address&ps[2].v=" + tunnel_target(address);
    // The listener only the tunnel is told of: its connections name their visitors.
    if (const unsigned short proxied = proxied_port())
      proxy_params += "&ps[3].n=proxy_port&ps[3].v=" + std::to_string(proxied);
    s_reserved_data.owner = this;
    s_reserved_data.parameters = &proxy_params[0];
    s_reserved_data.parameters_length = static_cast<int32_t>(proxy_params.size());
    proxy_client.reset(new ProxyClientAPI(get_api_dll_path(), username, password, &s_reserved_data,
                                          &server::on_proxy_connect_success_,
                                          &server::on_proxy_connect_failed_));
    ok = proxy_client->init();
  }
  if (!ok) {
    forget_unloadable_plugin();
    proxy_client_status(proxy_client_start, 1, "启动失败");
    return false;
  }
  proxy_thread.reset(new boost::thread(&server::run_in_background, this));
  return true;
}

void server::forget_unloadable_plugin() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    if (!proxy_client || proxy_client->loaded())
      return;
    path = get_api_dll_path();
  }
  // Only a copy a service provided goes: the next start fetches it afresh.
  if (path.empty() || path != data_folder_plugin_path())
    return;
  boost::system::error_code ec;
  boost::filesystem::remove(path, ec);
  Logger::error("The plugin could not be loaded and was deleted: ", path);
}

void server::stopProxyClient() {
  std::lock_guard<std::mutex> lifecycle(proxy_lifecycle_mutex_);
  {
    // Nothing to stop (the first start, a second stop): nothing to report.
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    if (!proxy_client && !proxy_thread)
      return;
  }
  proxy_client_status(proxy_client_stop, 0, "正停止外网服务...");
  {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    if (proxy_client)
      proxy_client->stop();
  }
  proxy_wake_.notify_all();
  if (proxy_thread) {
    proxy_thread->join();
    proxy_thread.reset();
  }
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  proxy_client.reset();
  if (s_reserved_data.owner == this)
    s_reserved_data.owner = nullptr;
}

void server::stop_for_update() {
  update_forced_ = true;
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    if (proxy_client)
      proxy_client->stop();
  }
  proxy_wake_.notify_all();
  httpd::async_server<file_server>::stop();
}

void server::pause_tunnel(const boost::shared_ptr<ProxyClientAPI>& client,
                          std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(proxy_mutex_);
  proxy_wake_.wait_for(lock, delay, [&] { return client->stop_requested(); });
}

void server::run_in_background() {
  // Set before this thread started and kept until it has been joined.
  const boost::shared_ptr<ProxyClientAPI> client = proxy_client;
  bool initialised = true;
  int failed_inits = 0;
  int code = 0;
  for (;;) {
    if (initialised) {
      try {
        proxy_client_status(proxy_client_run, 0, "启动成功");
        client->run();
      } catch (const std::exception& e) {
        Logger::error("Proxy un-handled exception:", e.what());
      }
      std::string text = client->get_config("error.code");
      if (text.empty())
        text = "0";
      if (!parse_exit_code(text, code)) {
        // Whatever the plugin says, the process goes on; the tunnel ends.
        Logger::error("Proxy client exit code is not a number:", text);
        code = 1;
        break;
      }
    } else {
      code = 0;  // nothing ran: the client could not be made
    }
    if (code == 60) {
      store()->set_json("proxy_need_update", Json::Value(1));
      break;
    }
    if (code > 0 || client->stop_requested())
      break;

    proxy_client_status(proxy_client_run, code, "外网服务重启...");
    client->sleep();
    if (!initialised)
      pause_tunnel(client, restart_delay(failed_inits));
    {
      // init clears the stop flag: a stop that came before it must end the
      // loop here, and one that comes after it reaches the new client.
      std::lock_guard<std::mutex> lock(proxy_mutex_);
      if (client->stop_requested())
        break;
      initialised = client->init();
    }
    failed_inits = initialised ? 0 : failed_inits + 1;
  }
  const std::string message = client->get_config("error.msg");
  Logger::error("Proxy client exit,code:", code, ",msg:", message);
  proxy_client_status(proxy_client_run, code, message);
}

void server::on_proxy_connect_success_() {
  server* owner = static_cast<server*>(s_reserved_data.owner);
  if (!owner || !owner->proxy_client)
    return;
  JsonConfig* config = store();
  config->set_json("username", Json::Value(owner->proxy_client->get_config("account.username")));
  config->set_json("password", Json::Value(owner->proxy_client->get_config("account.password")));
  config->save();
  // Visitors name the tunnel's public host (or public_url's) in their Host.
  const std::string host = host_check::url_host(owner->proxy_client->get_config("remote.url"));
  if (!host.empty())
    owner->handler_.hosts().allow(host);
  owner->on_proxy_connect_success();
}

void server::on_proxy_connect_failed_(int code) {
  server* owner = static_cast<server*>(s_reserved_data.owner);
  if (!owner || !owner->proxy_client) {
    Logger::error("Start proxy unexpected error!");
    return;
  }
  const std::string text = owner->proxy_client->get_last_error();
  Logger::error("Proxy exist,code:", code, ",info:", text);
  if (code == 60)
    store()->set_json("proxy_need_update", Json::Value(1));
  // Code 0 is a notice from a tunnel that stays up (say, an address nobody
  // outside can reach): the user reads it where every tunnel step shows.
  if (code == 0 && !text.empty())
    owner->proxy_client_status(proxy_client_run, 0, text);
  owner->on_proxy_connect_failed(code);
}

bool server::proxy_running() {
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  return static_cast<bool>(proxy_client);
}

bool server::isOnline() {
  const boost::shared_ptr<http2::NetWorkHelper> network = helper();
  return network && network->online;
}

bool server::testOnline() {
  const boost::shared_ptr<http2::NetWorkHelper> network = helper();
  return network && service_configured() && network->testOnline(store()->get_tunvio_url());
}

} // namespace server2
} // namespace http
