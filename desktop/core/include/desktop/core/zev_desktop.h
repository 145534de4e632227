#pragma once
// What the desktop core offers the shell, as C functions: the shell and the core are linked
// into the one executable and meet only here.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the desktop core on the calling (main) thread until its window's event loop ends;
// called once. `config_dir` is a NUL-terminated path, read as UTF-8 with each invalid
// sequence replaced by U+FFFD; null means the default configuration directory. Returns the
// process exit status: 0, or 1 when the user interface could not start (no display).
int32_t zev_desktop_run(const char* config_dir);

// Stores `visible != 0` as whether a window of the application is on screen.
void zev_desktop_set_ui_visible(int32_t visible);

#ifdef __cplusplus
}
#endif
