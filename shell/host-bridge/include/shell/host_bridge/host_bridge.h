#pragma once
/* The C functions the shell offers the desktop core for reaching the privileged helper.
 * Every request and every install is answered through the callback exactly once, on a
 * thread of the shell's choosing, possibly before the call returns. The reply text is
 * valid only during the callback. */

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*HostBridgeCallback)(const char* reply_json, void* context);

/* Sends one request; a null callback sends nothing. A null or non-UTF-8 request becomes
 * "{}", a null or non-UTF-8 configuration directory the empty text. */
void host_bridge_request(const char* config_dir, const char* request_json, void* context,
                         HostBridgeCallback callback);

/* Registers and checks the helper; a null callback does nothing. */
void host_bridge_install(void* context, HostBridgeCallback callback);

/* Replaces the connection to the helper; blocks at most 2 s. */
void host_bridge_recycle(void);

#ifdef __cplusplus
}
#endif
