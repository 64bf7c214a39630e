// The web file server as the desktop program runs it: status reports become
// thread events for the main window.
#pragma once

#include "server/server.h"

#include <json/value.h>

#include <atomic>
#include <string>

class MainDialog;

class MyServer : public http::server2::server {
public:
  MyServer(http::server2::server_options& options, http::server2::file_cache& cache,
           MainDialog* dialog);

  // Any thread: posts the report to the window.
  void proxy_client_status(proxy_actions action, int value, const std::string& message) override;
  // Plugin thread: the tunnel is up; hands the plugin's answers to report_connected.
  void on_proxy_connect_success() override;
  // Download thread: a newer version exists (and may be compulsory).
  void check_update_callback(const Json::Value& answer);

  // The tunnel's connect callback hands over what the plugin reported: the
  // external address, the registration type and the account level. Stored
  // (not saved) and posted as "connected".
  void report_connected(const std::string& url, const std::string& regType,
                        const std::string& level);

  // The window that receives the events; never null.
  MainDialog* m_dialog;
  // Visitors need the share password: a plain http:// external address then
  // earns a notice after the connected line. Changes while the server runs.
  std::atomic<bool> m_sharePasswordSet{false};
};
