// The built SSH tunnel plugin, loaded with dlopen as the program loads it, and
// one client of it running on its own thread with its callbacks recorded.
#pragma once

#include "proxy/proxy_client_plugin.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sshtest {

// Loads the tunnel plugin through its exported functions and drives a client of it so that tests
// can wait for what its callbacks report. A tunnel_client gets its handle in the constructor, runs
// it on a thread begun by start, and stops, joins and frees in the destructor. Callbacks find
// their client through the process-wide current_client pointer, record into its callback_log and
// wake the waiting test. Clients hold a reference to the tunnel_plugin, so it must outlive them,
// and only the most recently constructed client receives callbacks.
struct tunnel_plugin {
  tunnel_plugin() {
    // RTLD_NOW makes unresolved symbols fail here instead of at a first call, and RTLD_LOCAL keeps
    // the plugin's symbols from satisfying other libraries.
    library = ::dlopen(FENDREL_SSH_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!library)
      throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    init = reinterpret_cast<reverse_proxy_client_init_fn>(::dlsym(library, "reverse_proxy_client_init"));
    run = reinterpret_cast<reverse_proxy_client_run_fn>(::dlsym(library, "reverse_proxy_client_run"));
    last_info = reinterpret_cast<reverse_proxy_client_last_info_fn>(
        ::dlsym(library, "reverse_proxy_client_last_info"));
    sleep = reinterpret_cast<reverse_proxy_client_sleep_fn>(::dlsym(library, "reverse_proxy_client_sleep"));
    free = reinterpret_cast<reverse_proxy_client_free_fn>(::dlsym(library, "reverse_proxy_client_free"));
    stop = reinterpret_cast<reverse_proxy_client_stop_fn>(::dlsym(library, "reverse_proxy_client_stop"));
    get_config = reinterpret_cast<reverse_proxy_client_get_config_fn>(
        ::dlsym(library, "reverse_proxy_client_get_config"));
    // dlsym gives null for a missing name, so one check after the lookups covers them together.
    if (!init || !run || !last_info || !sleep || !free || !stop || !get_config)
      throw std::runtime_error("an export is missing");
  }
  ~tunnel_plugin() { ::dlclose(library); }
  tunnel_plugin(const tunnel_plugin&) = delete;
  tunnel_plugin& operator=(const tunnel_plugin&) = delete;

  void* library = nullptr;
  reverse_proxy_client_init_fn init = nullptr;
  reverse_proxy_client_run_fn run = nullptr;
  reverse_proxy_client_last_info_fn last_info = nullptr;
  reverse_proxy_client_sleep_fn sleep = nullptr;
  reverse_proxy_client_free_fn free = nullptr;
  reverse_proxy_client_stop_fn stop = nullptr;
  reverse_proxy_client_get_config_fn get_config = nullptr;
};

// What the callbacks saw. The callbacks read the plugin back from inside, as
// the program does, so a plugin that holds its lock around them hangs here.
struct callback_log {
  // Guards the fields below and also the client's result_ and ended_, so a single condition
  // variable serves callbacks and the end of the run.
  std::mutex mutex;
  std::condition_variable changed;
  int successes = 0;
  std::string url_at_success;
  std::vector<int> failures;
  // Filled together with failures under one lock, so the same index in both describes the same
  // failure.
  std::vector<std::string> failure_infos;
};

class tunnel_client;

// The client whose callbacks are being recorded: callbacks carry no context.
inline std::atomic<tunnel_client*>& current_client() {
  // A static inside an inline function is one object for all source files that include this
  // header.
  static std::atomic<tunnel_client*> current{nullptr};
  return current;
}

class tunnel_client {
public:
  tunnel_client(tunnel_plugin& plugin, const std::string& account, const std::string& password,
                int local_port)
      : plugin_(plugin) {
    // A local_port of 8080 ends the text in "ps[1].v=8080"; zero or less leaves that value empty.
    parameters_ = "ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=" +
                  (local_port > 0 ? std::to_string(local_port) : std::string());
    reserved_.owner = this;
    // Points into parameters_, which therefore stays a member and must not change while the plugin
    // may read it. The length leaves out the terminating null.
    reserved_.parameters = &parameters_[0];
    reserved_.parameters_length = static_cast<int32_t>(parameters_.size());
    // Set before init, so a callback arriving during that call already finds this client.
    current_client() = this;
    handle_ = plugin_.init(&reserved_, account.c_str(), password.c_str(), &on_success, &on_failed);
    if (!handle_)
      throw std::runtime_error("init answered null");
  }

  // The order matters: stop lets run return, the join waits until the thread no longer uses the
  // handle, and only then is it freed.
  ~tunnel_client() {
    stop();
    if (runner_.joinable())
      runner_.join();
    plugin_.free(handle_);
    tunnel_client* self = this;
    // Clears the pointer only if it still names this client, leaving a newer one registered.
    current_client().compare_exchange_strong(self, nullptr);
  }
  tunnel_client(const tunnel_client&) = delete;
  tunnel_client& operator=(const tunnel_client&) = delete;

  // Call once per client: runner_ is joined only in the destructor, and assigning over a joinable
  // thread terminates the program.
  void start() {
    runner_ = std::thread([this] {
      // Runs without the lock, because the callbacks take log.mutex themselves.
      const int code = plugin_.run(handle_);
      std::lock_guard<std::mutex> lock(log.mutex);
      result_ = code;
      ended_ = true;
      log.changed.notify_all();
    });
  }

  // Runs to the end on this thread.
  int run() {
    start();
    if (!wait_end(std::chrono::seconds(60)))
      throw std::runtime_error("run did not end");
    return result_;
  }

  void stop() { plugin_.stop(handle_); }
  void sleep() { plugin_.sleep(handle_); }

  bool wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.changed.wait_for(lock, timeout, [this] { return ended_; });
  }
  bool wait_success(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(log.mutex);
    // The end of the run also wakes this wait, so a run that ends without success answers false at
    // once instead of using up the timeout.
    return log.changed.wait_for(lock, timeout, [this] { return log.successes > 0 || ended_; }) &&
           log.successes > 0;
  }
  // Searches the whole history, so a code recorded before the call counts. The end of the run does
  // not cut this wait short.
  bool wait_failure_code(int code, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.changed.wait_for(lock, timeout, [&] {
      for (int c : log.failures)
        if (c == code)
          return true;
      return false;
    });
  }

  // Holds 0 until the run ends, so read it after wait_end has returned true.
  int result() const { return result_; }
  std::string config(const char* name) const {
    const char* value = plugin_.get_config(handle_, name);
    return value ? value : "";
  }
  std::string last_info() const {
    const char* value = plugin_.last_info(handle_);
    return value ? value : "";
  }
  proxy_client_handle handle() const { return handle_; }

  callback_log log;

private:
  static void on_success() {
    tunnel_client* self = current_client();
    if (!self)
      return;
    // Read before locking, so log.mutex is never held during a call into the plugin.
    const std::string url = self->config("remote.url");
    std::lock_guard<std::mutex> lock(self->log.mutex);
    ++self->log.successes;
    self->log.url_at_success = url;
    self->log.changed.notify_all();
  }

  static void on_failed(int code) {
    tunnel_client* self = current_client();
    if (!self)
      return;
    const std::string info = self->last_info();
    std::lock_guard<std::mutex> lock(self->log.mutex);
    self->log.failures.push_back(code);
    self->log.failure_infos.push_back(info);
    self->log.changed.notify_all();
  }

  tunnel_plugin& plugin_;
  std::string parameters_;
  reserved_data reserved_{};
  proxy_client_handle handle_ = nullptr;
  std::thread runner_;
  int result_ = 0;
  bool ended_ = false;
};

} // namespace sshtest
