#pragma once
/* The helper core's doors, called by the daemon's socket service. Strings are
 * NUL-terminated UTF-8; a reply returned by zev_desktop_helper_request_json belongs to the
 * caller until it passes it to zev_desktop_helper_string_free. */

#ifdef __cplusplus
extern "C" {
#endif

/* First call of the process: records the boot time and starts the log. */
void zev_desktop_helper_record_boot(void);

/* A client opened its session; only logged. config_dir may be NULL. */
void zev_desktop_helper_session_opened(const char* config_dir);

/* Answers one request; never NULL. */
char* zev_desktop_helper_request_json(const char* config_dir, const char* request_json);

/* The client is gone: undoes every change the helper made to the machine. */
void zev_desktop_helper_client_disconnected(void);

/* Releases a reply; NULL does nothing. */
void zev_desktop_helper_string_free(char* reply);

#ifdef __cplusplus
}
#endif
