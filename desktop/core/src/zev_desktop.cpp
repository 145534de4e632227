/*
 * Gives a C caller two entry points into the desktop core: one settles the configuration
 * directory, runs the app on it between two log lines and returns its status, the other stores the
 * UI's visibility flag.
 */
#include "desktop/core/zev_desktop.h"

#include <cstring>
#include <filesystem>

#include "common/utf8.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/model/services.hpp"
#include "vpn_config/database/database.hpp"

extern "C" int32_t zev_desktop_run(const char* config_dir) {
    std::filesystem::path dir;
    if (config_dir == nullptr) {
        auto fallback = vpn_config::default_config_dir();
        dir = fallback ? *fallback : std::filesystem::path(".");
    } else {
        // Invalid UTF-8 is replaced, so the directory used can differ from the bytes given.
        dir = common::utf8_lossy(std::string_view(config_dir, std::strlen(config_dir)));
    }
    desktop::append_startup_log(dir, "zev_desktop_run entered");
    const int status = desktop::run_app_with_config_dir(dir);
    desktop::append_startup_log(dir, "zev_desktop_run returned");
    return status;
}

extern "C" void zev_desktop_set_ui_visible(int32_t visible) {
    desktop::UiVisibleFlag.store(visible != 0, std::memory_order_relaxed);
}
