/* The C interface between Fendrel and a tunnel plugin ("proxy_client_online.api"):
   the seven exports, their function types, and the record handed to init. */
#ifndef FENDREL_PROXY_CLIENT_PLUGIN_H
#define FENDREL_PROXY_CLIENT_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File name of the plugin, in the data folder or beside the program. */
#define PROXY_CLIENT_PLUGIN_NAME "proxy_client_online.api"

/* Opaque client made by init; null means no client. */
typedef void* proxy_client_handle;

/* Called when the tunnel is connected. */
typedef void (*proxy_success_callback)(void);
/* Called with a code when connecting fails; 60: the plugin is outdated. */
typedef void (*proxy_failed_callback)(int code);

/* First argument of init. The callbacks find their owner through it, and
   `parameters` stays alive and unchanged while the client exists. The
   parameter text is a query-style list of numbered pairs, for example
   "ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=7788". */
struct reserved_data {
  void* owner;
  char* parameters;
  int32_t parameters_length; /* bytes, without the NUL */
};

typedef proxy_client_handle (*reverse_proxy_client_init_fn)(void* reserved, const char* username,
                                                            const char* password,
                                                            proxy_success_callback on_success,
                                                            proxy_failed_callback on_failed);
/* Blocks while the client runs; the outcome is read afterwards through
   get_config("error.code") and get_config("error.msg"). */
typedef int (*reverse_proxy_client_run_fn)(proxy_client_handle client);
/* Text of the last failure, or null; read inside the failure callback. */
typedef const char* (*reverse_proxy_client_last_info_fn)(proxy_client_handle client);
/* The pause before a client is initialised again for a restart. */
typedef void (*reverse_proxy_client_sleep_fn)(proxy_client_handle client);
typedef void (*reverse_proxy_client_free_fn)(proxy_client_handle client);
/* From any thread: a run in progress returns soon after. */
typedef void (*reverse_proxy_client_stop_fn)(proxy_client_handle client);
/* The named value, or null; strings stay owned by the plugin. Names asked:
   "error.code", "error.msg", "account.username", "account.password",
   "remote.url", "remote.userRegType", "account.level". */
typedef const char* (*reverse_proxy_client_get_config_fn)(proxy_client_handle client,
                                                          const char* name);

#if defined(__GNUC__)
#define PROXY_CLIENT_EXPORT __attribute__((visibility("default")))
#else
#define PROXY_CLIENT_EXPORT
#endif

/* Declarations for plugins; the program resolves them with dlsym. */
PROXY_CLIENT_EXPORT proxy_client_handle reverse_proxy_client_init(void* reserved,
                                                                  const char* username,
                                                                  const char* password,
                                                                  proxy_success_callback on_success,
                                                                  proxy_failed_callback on_failed);
PROXY_CLIENT_EXPORT int reverse_proxy_client_run(proxy_client_handle client);
PROXY_CLIENT_EXPORT const char* reverse_proxy_client_last_info(proxy_client_handle client);
PROXY_CLIENT_EXPORT void reverse_proxy_client_sleep(proxy_client_handle client);
PROXY_CLIENT_EXPORT void reverse_proxy_client_free(proxy_client_handle client);
PROXY_CLIENT_EXPORT void reverse_proxy_client_stop(proxy_client_handle client);
PROXY_CLIENT_EXPORT const char* reverse_proxy_client_get_config(proxy_client_handle client,
                                                                const char* name);

#ifdef __cplusplus
}
#endif

#endif
