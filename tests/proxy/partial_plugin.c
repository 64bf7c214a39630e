/* A plugin that lacks its last export, reverse_proxy_client_get_config. */
#include "proxy/proxy_client_plugin.h"

#include <stddef.h>

/* Stubs six plugin entry points so that a loader can resolve each of them and is stopped only by
   the absent one. All of them ignore their arguments. Init returns null and run returns 0, so no
   client ever exists behind these functions. */
proxy_client_handle reverse_proxy_client_init(void* reserved, const char* username,
                                              const char* password,
                                              proxy_success_callback on_success,
                                              proxy_failed_callback on_failed) {
  (void)reserved, (void)username, (void)password, (void)on_success, (void)on_failed;
  return NULL;
}
int reverse_proxy_client_run(proxy_client_handle client) { return (void)client, 0; }
const char* reverse_proxy_client_last_info(proxy_client_handle client) { return (void)client, NULL; }
void reverse_proxy_client_sleep(proxy_client_handle client) { (void)client; }
void reverse_proxy_client_free(proxy_client_handle client) { (void)client; }
void reverse_proxy_client_stop(proxy_client_handle client) { (void)client; }
