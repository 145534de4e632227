/* The connection engine's C interface: start it from a plain C configuration, feed it the
 * packets of a TUN device, control it, read its diagnostics as Cap'n Proto bytes
 * (diagnose.capnp) and edit the configuration store without a running engine.
 *
 * Failures are a false result, a NULL pointer or a returned error string. Strings returned by
 * the `_error` functions are freed with vpn_stack_string_free, diagnostics buffers with
 * vpn_stack_free_diagnose_bytes, the handle with vpn_stack_free. Text arguments are
 * NUL-terminated UTF-8, borrowed for the call. The events log
 * "vpn-stack-external-events.log" and the crash record "vpn-stack-last-crash.json" live in the
 * configuration directory. */
#ifndef VPN_STACK_C_API_VPN_STACK_H
#define VPN_STACK_C_API_VPN_STACK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VpnStackHandle VpnStackHandle;

/* One packet of a write batch, valid only during the write callback. */
typedef struct VpnStackPacket {
    const uint8_t *data;
    size_t len;
} VpnStackPacket;

/* A buffer owned by the library; give it back with vpn_stack_free_diagnose_bytes. */
typedef struct VpnStackBytes {
    uint8_t *data;
    size_t len;
    size_t capacity;
} VpnStackBytes;

/* Fills buf (capacity bytes) with one IP packet and stores its length in *out_len (0 on
 * entry); false stops reading for good. */
typedef bool (*VpnStackTunReadFn)(void *context, uint8_t *buf, size_t capacity, size_t *out_len);
/* Delivers packets to the host; false means the write failed. */
typedef bool (*VpnStackTunWriteFn)(void *context, const VpnStackPacket *packets, size_t count);
/* Gives a pushed packet buffer back to the host. */
typedef void (*VpnStackReleaseFn)(void *release_context, size_t len);

typedef struct VpnStackConfig {
    /* IPv4 or IPv6 literal of the local HTTP proxy; NULL or blank means 127.0.0.1. */
    const char *http_host;
    uint16_t http_port;
    /* NULL or blank: the default configuration directory. */
    const char *config_dir;
    bool tun_enabled;
    void *tun_context;
    VpnStackTunReadFn tun_read;
    VpnStackTunWriteFn tun_write;
    /* One fixed Shadowsocks upstream instead of the stored rules. */
    bool ss_enabled;
    const char *ss_server_host;
    uint16_t ss_server_port;
    const char *ss_password;
    /* Not read by the engine. */
    bool ss_reserved;
    bool ss_obfs;
    /* NULL or blank: no obfuscation host. */
    const char *ss_obfs_host;
} VpnStackConfig;

#ifdef __cplusplus
#define VPN_STACK_STATIC_ASSERT static_assert
#else
#define VPN_STACK_STATIC_ASSERT _Static_assert
#endif
VPN_STACK_STATIC_ASSERT(sizeof(VpnStackConfig) == 104, "VpnStackConfig is 104 bytes");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, http_host) == 0, "http_host at 0");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, http_port) == 8, "http_port at 8");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, config_dir) == 16, "config_dir at 16");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, tun_enabled) == 24, "tun_enabled at 24");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, tun_context) == 32, "tun_context at 32");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, tun_read) == 40, "tun_read at 40");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, tun_write) == 48, "tun_write at 48");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_enabled) == 56, "ss_enabled at 56");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_server_host) == 64, "ss_server_host at 64");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_server_port) == 72, "ss_server_port at 72");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_password) == 80, "ss_password at 80");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_reserved) == 88, "ss_reserved at 88");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_obfs) == 89, "ss_obfs at 89");
VPN_STACK_STATIC_ASSERT(offsetof(VpnStackConfig, ss_obfs_host) == 96, "ss_obfs_host at 96");
VPN_STACK_STATIC_ASSERT(sizeof(VpnStackPacket) == 16, "VpnStackPacket is 16 bytes");
VPN_STACK_STATIC_ASSERT(sizeof(VpnStackBytes) == 24, "VpnStackBytes is 24 bytes");
#undef VPN_STACK_STATIC_ASSERT

/* Engine handle. */
VpnStackConfig vpn_stack_config_default(void);
VpnStackHandle *vpn_stack_start(const VpnStackConfig *config);
void vpn_stack_free(VpnStackHandle *handle);
/* Hands one packet to the engine without copying; on true the engine calls release once when
 * it is done with the buffer. On false the buffer stays the host's, except for a handle
 * without TUN or an engine that no longer reads, where release has been called already. */
bool vpn_stack_push_tun_packet(VpnStackHandle *handle, const uint8_t *data, size_t len, void *release_context,
                               VpnStackReleaseFn release);
bool vpn_stack_network_changed(VpnStackHandle *handle);
bool vpn_stack_device_sleep(VpnStackHandle *handle);
bool vpn_stack_reload_config(VpnStackHandle *handle);
/* Comma-separated; items trimmed, empty items dropped; NULL or blank: none. */
bool vpn_stack_set_dns_servers(VpnStackHandle *handle, const char *servers);
/* NULL or blank: no preferred interface. */
bool vpn_stack_set_preferred_interface(VpnStackHandle *handle, const char *name);

/* Diagnostics: on true *out holds a new buffer; on false it is untouched. */
bool vpn_stack_diagnose_connections(VpnStackHandle *handle, VpnStackBytes *out);
bool vpn_stack_diagnose_fake_dns(VpnStackHandle *handle, VpnStackBytes *out);
bool vpn_stack_diagnose_traffic_stats(VpnStackHandle *handle, VpnStackBytes *out);
bool vpn_stack_diagnose_sockets(VpnStackHandle *handle, VpnStackBytes *out);
/* url NULL or blank: the default test URL; timeout_ms 0 counts as 1. */
bool vpn_stack_diagnose_url_test(VpnStackHandle *handle, const char *url, uint64_t timeout_ms, size_t parallel,
                                 VpnStackBytes *out);
bool vpn_stack_diagnose_url_test_proxy(VpnStackHandle *handle, const char *url, int64_t proxy_id,
                                       uint64_t timeout_ms, VpnStackBytes *out);
void vpn_stack_free_diagnose_bytes(VpnStackBytes *bytes);

/* Configuration store; config_dir NULL or blank: the default directory. */
bool vpn_stack_add_hysteria2_url(const char *config_dir, const char *name, const char *url);
char *vpn_stack_add_hysteria2_url_error(const char *config_dir, const char *name, const char *url);
bool vpn_stack_add_ss_url(const char *config_dir, const char *name, const char *url);
char *vpn_stack_add_ss_url_error(const char *config_dir, const char *name, const char *url);
char *vpn_stack_add_trojan_url_error(const char *config_dir, const char *name, const char *url);
char *vpn_stack_delete_manual_proxy_error(const char *config_dir, int64_t proxy_id);
bool vpn_stack_download_profile(const char *config_dir, const char *name, const char *url);
char *vpn_stack_download_profile_error(const char *config_dir, const char *name, const char *url);
bool vpn_stack_refresh_profiles(const char *config_dir);
char *vpn_stack_refresh_profiles_error(const char *config_dir);
bool vpn_stack_init_config_dir(const char *config_dir);
void vpn_stack_string_free(char *s);

#ifdef __cplusplus
}
#endif

#endif
