// The web file server as the desktop program runs it.
#include "gui/MyServer.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "gui/MainDialog.h"
#include "gui/ServerStatusEvent.h"
#include "proxy/ProxyClientAPI.h"

#include <json/json.h>

// Turns what the file server and its tunnel report into status events for the main window; nothing
// here touches a control directly. When the tunnel connects, on_proxy_connect_success reads three
// values from the client, and report_connected puts them into the configuration before it posts
// the connected line. The update callback filters its JSON answer first and posts only a confirmed
// notice.
MyServer::MyServer(http::server2::server_options& options, http::server2::file_cache& cache,
                   MainDialog* dialog)
    : http::server2::server(options, cache), m_dialog(dialog) {}

void MyServer::proxy_client_status(proxy_actions action, int value, const std::string& message) {
  PostServerStatus(m_dialog, action, value, wxString::FromUTF8(message.c_str()));
}

void MyServer::report_connected(const std::string& url, const std::string& regType,
                                const std::string& level) {
  JsonConfig* config = JsonConfig::GetInstance(http::server2::g_program_name, nullptr);
  config->set_json("www", Json::Value(url));
  config->set_json("userRegType", Json::Value(regType));
  config->set_json("level", Json::Value(level));
  const std::string www = config->get_string("www", "");
  PostServerStatus(m_dialog, proxy_connected, 0,
                   wxString::Format(_(L"外网共享成功,地址:%s"), wxString::FromUTF8(www.c_str())));
  if (m_sharePasswordSet && www.compare(0, 7, "http://") == 0)
    PostServerStatus(m_dialog, proxy_client_run, 0,
                     _(L"注意:外网地址是 http://,访问密码和文件在网上以明文传输,途中可被读取。请在服务器上架设 TLS 反向代理,并在 tunnel.json 里把 public_url 设为 https:// 地址。"));
}

void MyServer::on_proxy_connect_success() {
  // Called from inside the plugin's run, so the client outlives this call.
  const boost::shared_ptr<ProxyClientAPI> client = proxy_client;
  if (!client)
    return;
  report_connected(client->get_config("remote.url"), client->get_config("remote.userRegType"),
                   client->get_config("account.level"));
}

void MyServer::check_update_callback(const Json::Value& answer) {
  // The answer comes from the network: anything but an object with a true
  // "needUpdate" is no notice.
  if (!answer.isObject() || !answer["needUpdate"].isBool() || !answer["needUpdate"].asBool())
    return;
  // A missing or non-boolean "forcedUpdate" counts as optional, so the notice goes out with value
  // 0.
  const bool forced = answer["forcedUpdate"].isBool() && answer["forcedUpdate"].asBool();
  PostServerStatus(m_dialog, proxy_update_notice, forced ? 1 : 0, _(L"软件有新版本,请更新!"));
}
