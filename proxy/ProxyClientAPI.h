// The tunnel plugin as the program drives it: its entry points resolved from
// the library file, and one client made and run through them.
#pragma once

#include "proxy/proxy_client_plugin.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <string>

// The seven entry points of one opened plugin library.
struct proxy_client_api {
  explicit proxy_client_api(const std::string& path);
  // Closes the library when it was opened.
  ~proxy_client_api();
  proxy_client_api(const proxy_client_api&) = delete;
  proxy_client_api& operator=(const proxy_client_api&) = delete;

  // Opens the library and resolves the entry points in their order; false
  // (with the reason on standard output) when the library or an export is missing.
  bool init();

  reverse_proxy_client_init_fn init_fn = nullptr;
  reverse_proxy_client_run_fn run_fn = nullptr;
  reverse_proxy_client_last_info_fn last_info_fn = nullptr;
  reverse_proxy_client_sleep_fn sleep_fn = nullptr;
  reverse_proxy_client_free_fn free_fn = nullptr;
  reverse_proxy_client_stop_fn stop_fn = nullptr;
  reverse_proxy_client_get_config_fn get_config_fn = nullptr;
  std::string path;
  void* handle = nullptr;
};

class ProxyClientAPI {
public:
  // Stores everything; loads nothing yet.
  ProxyClientAPI(const std::string& path, const std::string& username, const std::string& password,
                 void* reserved, proxy_success_callback on_success,
                 proxy_failed_callback on_failed);
  virtual ~ProxyClientAPI();
  ProxyClientAPI(const ProxyClientAPI&) = delete;
  ProxyClientAPI& operator=(const ProxyClientAPI&) = delete;

  // Clears the stop flag, loads the library on first use and makes a new
  // client (the previous one is freed first).
  bool init();
  // Blocks while the client runs; 0 without a library or a client.
  int run();
  // Any thread: flags the stop and asks a running client to end.
  void stop();
  // The pause before a restart.
  void sleep();
  // Frees the client.
  void clean();
  // The plugin's value for `name`; empty without a client.
  std::string get_config(const std::string& name);
  std::string get_last_error();

  bool stop_requested() const { return stop_requested_; }
  // The library was opened and all its entry points found.
  bool loaded() const { return static_cast<bool>(api_); }

private:
  boost::shared_ptr<proxy_client_api> api_;
  std::string path_;
  proxy_client_handle client_ = nullptr;
  std::atomic<bool> stop_requested_{false};
  void* reserved_;
  std::string username_;
  std::string password_;
  proxy_success_callback on_success_;
  proxy_failed_callback on_failed_;
};
