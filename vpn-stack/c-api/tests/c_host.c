/* A host program written in C: it uses the store functions on a directory, starts the engine
 * from a VpnStackConfig, reads every diagnostics call into files and frees each buffer.
 *
 *   c_host <config dir> <output dir> <http port> <url test url>
 *
 * Each check that fails prints one line to standard error; the exit status is their count. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vpn_stack/c_api/vpn_stack.h"

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* An `_error` result: NULL when expected is NULL, else exactly the expected text. */
static void check_error(char *error, const char *expected, const char *what) {
    if (expected == NULL) {
        if (error != NULL) fprintf(stderr, "FAILED: %s: unexpected error \"%s\"\n", what, error);
        failures += error != NULL;
    } else if (error == NULL || strcmp(error, expected) != 0) {
        fprintf(stderr, "FAILED: %s: got \"%s\", want \"%s\"\n", what, error ? error : "(null)", expected);
        ++failures;
    }
    vpn_stack_string_free(error);
}

static void save(const char *dir, const char *name, const VpnStackBytes *bytes) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.bin", dir, name);
    FILE *file = fopen(path, "wb");
    check(file != NULL, path);
    if (file) {
        check(fwrite(bytes->data, 1, bytes->len, file) == bytes->len, path);
        fclose(file);
    }
}

typedef bool (*Diagnose)(VpnStackHandle *, VpnStackBytes *);

static void diagnose(VpnStackHandle *handle, const char *dir, const char *name, Diagnose call) {
    VpnStackBytes bytes = {NULL, 0, 0};
    check(call(handle, &bytes), name);
    /* A single-segment header at least: segment count 0, then the size in words. */
    check(bytes.len >= 16 && bytes.capacity >= bytes.len && bytes.data[0] == 0, name);
    save(dir, name, &bytes);
    vpn_stack_free_diagnose_bytes(&bytes);
    check(!call(handle, NULL), "diagnostics without an output buffer");
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: c_host <config dir> <output dir> <http port> <url>\n");
        return 100;
    }
    const char *config_dir = argv[1];
    const char *out_dir = argv[2];
    const char *url = argv[4];

    check(vpn_stack_init_config_dir(config_dir), "init config dir");
    check_error(vpn_stack_add_ss_url_error(config_dir, NULL, "ss://x"), "name is null", "null name");
    check_error(vpn_stack_add_ss_url_error("/tmp/\xff", "n", "ss://x"),
                "config dir is not valid utf8: invalid utf-8 sequence of 1 bytes from index 5", "config dir not utf8");
    check_error(vpn_stack_add_trojan_url_error(config_dir, "t", "\xe2\x82"),
                "trojan url is not valid utf8: incomplete utf-8 byte sequence from index 0", "url not utf8");
    check(!vpn_stack_add_ss_url(config_dir, "broken", "not a link"), "a bad link fails");
    check_error(vpn_stack_add_ss_url_error(config_dir, "c-host",
                                           "ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:9#c-host"),
                NULL, "add ss url");
    check_error(vpn_stack_refresh_profiles_error(config_dir), NULL, "refresh without profiles");

    VpnStackConfig config = vpn_stack_config_default();
    config.http_host = "127.0.0.1";
    config.http_port = (uint16_t)atoi(argv[3]);
    config.config_dir = config_dir;
    VpnStackHandle *handle = vpn_stack_start(&config);
    check(handle != NULL, "start");
    if (handle == NULL) return failures;

    diagnose(handle, out_dir, "connections", vpn_stack_diagnose_connections);
    diagnose(handle, out_dir, "fake_dns", vpn_stack_diagnose_fake_dns);
    diagnose(handle, out_dir, "traffic_stats", vpn_stack_diagnose_traffic_stats);
    diagnose(handle, out_dir, "sockets", vpn_stack_diagnose_sockets);

    VpnStackBytes bytes = {NULL, 0, 0};
    check(vpn_stack_diagnose_url_test(handle, url, 5000, 16, &bytes), "url test");
    save(out_dir, "url_test", &bytes);
    vpn_stack_free_diagnose_bytes(&bytes);
    /* A blank URL is the default one, which the environment names. */
    check(vpn_stack_diagnose_url_test_proxy(handle, " ", 1, 5000, &bytes), "url test of the direct proxy");
    save(out_dir, "url_test_proxy", &bytes);
    vpn_stack_free_diagnose_bytes(&bytes);
    check(!vpn_stack_diagnose_url_test_proxy(handle, url, 999999, 5000, &bytes), "url test of a missing proxy");

    check(vpn_stack_set_dns_servers(handle, " 127.0.0.1:9 , ,127.0.0.2:9 "), "dns servers");
    check(vpn_stack_network_changed(handle), "network changed");
    check(vpn_stack_device_sleep(handle), "device sleep");
    check(vpn_stack_reload_config(handle), "reload");
    check(vpn_stack_set_preferred_interface(handle, NULL), "no preferred interface");
    vpn_stack_free(handle);

    check(!vpn_stack_network_changed(NULL), "null handle");
    vpn_stack_free(NULL);
    vpn_stack_string_free(NULL);
    return failures;
}
