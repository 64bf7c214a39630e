// The seven exports of the SSH tunnel plugin; nothing else leaves the library.
#include "proxy/proxy_client_plugin.h"

#include "plugins/ssh_tunnel/tunnel_client.h"

#include <new>

using fendrel_tunnel::tunnel_client;

namespace {

// The handle is the client's own address, so it is good only from init until free.
tunnel_client* client_of(proxy_client_handle handle) { return static_cast<tunnel_client*>(handle); }

} // namespace

// No exception may cross into the program: C callers cannot catch it.
extern "C" {

proxy_client_handle reverse_proxy_client_init(void* reserved, const char* username,
                                              const char* password,
                                              proxy_success_callback on_success,
                                              proxy_failed_callback on_failed) {
  try {
    // Bad settings do not throw: the constructor keeps them for run() to report, so null means
    // construction itself failed.
    return new tunnel_client(reserved, username, password, on_success, on_failed);
  } catch (...) {
    return nullptr;
  }
}

int reverse_proxy_client_run(proxy_client_handle client) {
  if (!client)
    return 0;
  try {
    return client_of(client)->run();
  } catch (...) {
    // The same code as a lost connection, which the caller may answer with a restart.
    return -1;
  }
}

const char* reverse_proxy_client_last_info(proxy_client_handle client) {
  if (!client)
    return nullptr;
  try {
    // The text lives in the client: the next last_info call overwrites it and free ends it.
    return client_of(client)->last_info();
  } catch (...) {
    return nullptr;
  }
}

void reverse_proxy_client_sleep(proxy_client_handle client) {
  if (!client)
    return;
  try {
    client_of(client)->sleep();
  } catch (...) {
  }
}

// Deleting null does nothing. run() and sleep() must have returned first, as the destructor does
// not wait for them.
void reverse_proxy_client_free(proxy_client_handle client) { delete client_of(client); }

void reverse_proxy_client_stop(proxy_client_handle client) {
  // The signal is never lowered, so a later run() returns 0 at once; starting again takes a new
  // client.
  if (client)
    client_of(client)->stop();
}

const char* reverse_proxy_client_get_config(proxy_client_handle client, const char* name) {
  if (!client)
    return nullptr;
  try {
    return client_of(client)->get_config(name);
  } catch (...) {
    return nullptr;
  }
}

} // extern "C"
