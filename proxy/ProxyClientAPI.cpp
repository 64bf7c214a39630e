// Loading and driving the tunnel plugin.
#include "proxy/ProxyClientAPI.h"

#include <dlfcn.h>

#include <iostream>

namespace {

// Opens a tunnel plugin with dlopen, resolves its functions and drives one client through them.
// The usual path is init, which loads the library once and makes a client, then run, then reading
// the results, then clean; stop sets a flag besides passing the request on. The client belongs to
// the library's own code, so it has to be freed before the library is closed. Without a library or
// client, calls do nothing or return an empty or zero result.
const char* dl_error_text() {
  const char* text = dlerror();
  return text ? text : "";
}

// Copies at once because the plugin owns the text; the result stays valid after the client is
// freed. Null becomes an empty string.
std::string copy_text(const char* text) { return text ? std::string(text) : std::string(); }

} // namespace

proxy_client_api::proxy_client_api(const std::string& p) : path(p) {}

// Also closes a library whose init failed halfway through its exports. Clients must be gone by
// now, since free_fn points into the library.
proxy_client_api::~proxy_client_api() {
  if (handle)
    dlclose(handle);
  handle = nullptr;
  init_fn = nullptr;
  run_fn = nullptr;
  last_info_fn = nullptr;
  sleep_fn = nullptr;
  free_fn = nullptr;
  stop_fn = nullptr;
  get_config_fn = nullptr;
}

// RTLD_NOW makes unresolved symbols fail here and not in the middle of a run; RTLD_LOCAL keeps the
// plugin's symbols from serving libraries loaded later. A path without a slash is looked up in the
// library search path.
bool proxy_client_api::init() {
  // Paths are UTF-8, which is what the file system takes here.
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::cout << "load dll failed:" << dl_error_text() << std::endl;
    return false;
  }
  const struct {
    const char* name;
    void** target;
  } exports[] = {
      {"reverse_proxy_client_init", reinterpret_cast<void**>(&init_fn)},
      {"reverse_proxy_client_run", reinterpret_cast<void**>(&run_fn)},
      {"reverse_proxy_client_last_info", reinterpret_cast<void**>(&last_info_fn)},
      {"reverse_proxy_client_sleep", reinterpret_cast<void**>(&sleep_fn)},
      {"reverse_proxy_client_free", reinterpret_cast<void**>(&free_fn)},
      {"reverse_proxy_client_stop", reinterpret_cast<void**>(&stop_fn)},
      {"reverse_proxy_client_get_config", reinterpret_cast<void**>(&get_config_fn)},
  };
  for (const auto& e : exports) {
    // Clears any older message, so the text printed below belongs to this symbol.
    dlerror();
    *e.target = dlsym(handle, e.name);
    if (!*e.target) {
      std::cout << "load " << e.name << " failed:" << dl_error_text() << std::endl;
      return false;
    }
  }
  return true;
}

ProxyClientAPI::ProxyClientAPI(const std::string& path, const std::string& username,
                               const std::string& password, void* reserved,
                               proxy_success_callback on_success, proxy_failed_callback on_failed)
    : path_(path), reserved_(reserved), username_(username), password_(password),
      on_success_(on_success), on_failed_(on_failed) {}

// The order matters: clean calls into the library, which reset may unload.
ProxyClientAPI::~ProxyClientAPI() {
  clean();
  api_.reset();
}

// `api_` is set only after every export was found, so a non-null `api_` means all function
// pointers are usable. An earlier stop request is forgotten here, so a restart loop has to read
// stop_requested() before calling this.
bool ProxyClientAPI::init() {
  stop_requested_ = false;
  if (!api_) {
    boost::shared_ptr<proxy_client_api> api(new proxy_client_api(path_));
    if (!api->init())
      return false;  // dropped: the next init loads afresh
    api_ = api;
  }
  // A restart makes a new client; the one that ended would otherwise leak.
  clean();
  dlerror();
  // The name and password pointers refer to members, so they stay valid as long as this object.
  // `client_` is null until the call returns.
  client_ = api_->init_fn(reserved_, username_.c_str(), password_.c_str(), on_success_, on_failed_);
  if (!client_) {
    std::cout << "execute reverse_proxy_client_init failed:" << dl_error_text() << std::endl;
    return false;
  }
  return true;
}

// Does not load the library itself: without an earlier successful init it returns 0. After clean
// it makes a new client first.
int ProxyClientAPI::run() {
  if (!api_)
    return 0;
  if (!client_ && !init())
    return 0;
  return api_->run_fn(client_);
}

// The flag is set before the plugin is asked, so it is already visible when run returns because of
// this call.
void ProxyClientAPI::stop() {
  stop_requested_ = true;
  if (api_ && client_)
    api_->stop_fn(client_);
}

void ProxyClientAPI::sleep() {
  if (api_ && client_)
    api_->sleep_fn(client_);
}

// Setting the pointer to null makes a second call harmless. The library stays open for the next
// init.
void ProxyClientAPI::clean() {
  if (api_ && client_) {
    api_->free_fn(client_);
    client_ = nullptr;
  }
}

// Outcomes have to be read before clean or the next init, which free the client that holds them.
std::string ProxyClientAPI::get_config(const std::string& name) {
  if (!api_ || !client_)
    return std::string();
  return copy_text(api_->get_config_fn(client_, name.c_str()));
}

std::string ProxyClientAPI::get_last_error() {
  if (!api_ || !client_)
    return std::string();
  return copy_text(api_->last_info_fn(client_));
}
