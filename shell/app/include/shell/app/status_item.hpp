#pragma once
// The status item (a StatusNotifier item through libayatana-appindicator) with its menu, and
// the showing and hiding of the application's windows. The windows are the core's; this
// only finds and drives them, and keeps the core's visible flag in step with whether one is
// on screen. Main thread only.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shell {

inline constexpr std::chrono::milliseconds kStatusItemDelay{350};
inline constexpr std::chrono::milliseconds kHideSettleDelay{120};

// The status item's image: the application's own symbolic icon, else the theme's VPN
// symbol; with neither the item shows the label "Zev".
inline constexpr const char* kStatusIcon = "ZevStatus-connected-symbolic";
inline constexpr const char* kFallbackStatusIcon = "network-vpn-symbolic";

class ZevStatusItemController {
public:
    // `icon_dir` holds the application's own icons (none when it does not exist).
    explicit ZevStatusItemController(const std::filesystem::path& icon_dir);
    ~ZevStatusItemController();
    ZevStatusItemController(const ZevStatusItemController&) = delete;
    ZevStatusItemController& operator=(const ZevStatusItemController&) = delete;

    AppIndicator* status_item() const noexcept { return status_item_; }
    GtkAccelGroup* accelerators() const noexcept { return accelerators_; }

    void open_window();
    void hide_window();
    void quit_app();

private:
    AppIndicator* status_item_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkAccelGroup* accelerators_ = nullptr;
};

// The delayed start-up step: creates the one status item (once) and recomputes visibility.
void create_status_item(const std::filesystem::path& icon_dir);
// The status item, or null before the delayed step ran.
ZevStatusItemController* status_item_controller();

// Shows, de-iconifies and raises every titled window; false when there is none yet.
bool show_app_windows();
// Recomputes whether a titled window is on screen (visible and not iconified) and tells the
// core through `zev_desktop_set_ui_visible`.
void update_ui_visibility();

// Where the installed program finds its icons: share/icons/hicolor/scalable/status beside
// the lib/tarvo folder that holds it.
std::filesystem::path installed_icon_dir(const std::filesystem::path& executable);

}  // namespace shell
