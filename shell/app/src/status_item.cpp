#include "shell/app/status_item.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "desktop/core/startup.hpp"
#include "desktop/core/zev_desktop.h"
#include "desktop/ui_framework/webkit_host.hpp"
#include "shell/app/shell_log.hpp"
#include "shell/app/window_activation.hpp"

namespace shell {

namespace {

// The session bus, tried for up to two seconds: at log-in, or on a loaded machine, the bus can
// be unreachable for a moment, and without it the status item never shows. Null, with the
// reason logged, when it stays unreachable.
GDBusConnection* connect_session_bus() {
    constexpr int kAttempts = 20;
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus != nullptr) return bus;
        if (attempt == kAttempts) {
            append_shell_log(std::string("cannot connect to the session bus: ") +
                             (error != nullptr ? error->message : "unknown error"));
            g_clear_error(&error);
            return nullptr;
        }
        g_clear_error(&error);
        g_usleep(100 * 1000);
    }
}

// Process-wide, main thread only.
struct ShellWindows {
    std::unordered_set<GtkWindow*> observed;
    std::unique_ptr<ZevStatusItemController> controller;
};

ShellWindows& shell_windows() {
    static ShellWindows state;
    return state;
}

// The application's windows: top-level windows with a title bar (not menus or pop-ups).
std::vector<GtkWindow*> app_windows() {
    std::vector<GtkWindow*> windows;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_window_get_decorated(window)) {
            windows.push_back(window);
        }
    }
    g_list_free(toplevels);
    return windows;
}

bool theme_has_icon(GtkIconTheme* theme, const char* name) {
    // A real lookup: the theme's has_icon misses icons that sit directly in a search path.
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name, 16, GtkIconLookupFlags{});
    if (info == nullptr) {
        return false;
    }
    g_object_unref(info);
    return true;
}

bool iconified(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    return native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void schedule_visibility_update() {
    desktop::ui_framework::WebKitHost::post_to_main(update_ui_visibility);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer) {
    schedule_visibility_update();
    return FALSE;
}

// Every change of a window's visibility schedules a recomputation; each window once.
void observe(GtkWindow* window) {
    auto& state = shell_windows();
    if (!state.observed.insert(window).second) {
        return;
    }
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer) { schedule_visibility_update(); }),
                     nullptr);
    g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer) { schedule_visibility_update(); }),
                     nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         shell_windows().observed.erase(GTK_WINDOW(widget));
                     }),
                     nullptr);
    if (state.controller) {
        gtk_window_add_accel_group(window, state.controller->accelerators());
    }
}

GtkWidget* menu_item(GtkWidget* menu, const char* label, void (ZevStatusItemController::*action)(),
                     ZevStatusItemController* controller) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    struct Action {
        ZevStatusItemController* controller;
        void (ZevStatusItemController::*run)();
    };
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* chosen = static_cast<Action*>(data);
            (chosen->controller->*chosen->run)();
        }),
        new Action{controller, action}, [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

}  // namespace

std::filesystem::path installed_icon_dir(const std::filesystem::path& executable) {
    return executable.parent_path().parent_path().parent_path() / "share" / "icons" / "hicolor" / "scalable" /
           "status";
}

ZevStatusItemController::ZevStatusItemController(const std::filesystem::path& icon_dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    std::error_code error;
    const bool own_icons = std::filesystem::is_directory(icon_dir, error);
    if (own_icons) {
        gtk_icon_theme_append_search_path(theme, icon_dir.c_str());
    }
    const char* icon = theme_has_icon(theme, kStatusIcon)            ? kStatusIcon
                       : theme_has_icon(theme, kFallbackStatusIcon) ? kFallbackStatusIcon
                                                                      : nullptr;
    // The indicator library fetches the session bus and watches for the tray's watcher at
    // once; when the watcher's name comes first, it registers over a connection it doesn't
    // have yet and the item never shows. With the bus connected beforehand, its fetch is done
    // before the watcher's name is looked up.
    // GLib shares the connection only while it is referenced: this reference lives as long as
    // the process.
    static GDBusConnection* const session_bus = connect_session_bus();
    (void)session_bus;
    status_item_ = app_indicator_new(std::string(kBundleIdentifier).c_str(), icon != nullptr ? icon : "",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (own_icons) {
        app_indicator_set_icon_theme_path(status_item_, icon_dir.c_str());
    }
    // The title is what hosts show as the item's tooltip.
    app_indicator_set_title(status_item_, "Zev VPN");
    if (icon != nullptr) {
        app_indicator_set_icon_full(status_item_, icon, "Zev VPN");
    } else {
        app_indicator_set_label(status_item_, "Zev", "Zev");
    }

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    accelerators_ = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu_), accelerators_);
    menu_item(menu_, "Open Zev VPN", &ZevStatusItemController::open_window, this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    menu_item(menu_, "Hide Window", &ZevStatusItemController::hide_window, this);
    GtkWidget* quit = menu_item(menu_, "Quit Zev VPN", &ZevStatusItemController::quit_app, this);
    // Tray menus have no global shortcuts: Ctrl+Q works in the application's windows.
    gtk_widget_add_accelerator(quit, "activate", accelerators_, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(status_item_, GTK_MENU(menu_));
    app_indicator_set_status(status_item_, APP_INDICATOR_STATUS_ACTIVE);
}

ZevStatusItemController::~ZevStatusItemController() {
    g_object_unref(status_item_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    g_object_unref(accelerators_);
}

void ZevStatusItemController::open_window() {
    append_shell_log("status item open window");
    if (!show_app_windows()) {
        start_window_activation(main_loop_timer(), show_app_windows);
    }
}

void ZevStatusItemController::hide_window() {
    append_shell_log("status item hide window");
    for (GtkWindow* window : app_windows()) {
        gtk_widget_hide(GTK_WIDGET(window));
    }
    desktop::ui_framework::WebKitHost::post_to_main_after(kHideSettleDelay, update_ui_visibility);
}

void ZevStatusItemController::quit_app() {
    append_shell_log("status item quit");
    desktop::quit_app();
}

void create_status_item(const std::filesystem::path& icon_dir) {
    auto& state = shell_windows();
    if (state.controller) {
        return;
    }
    append_shell_log("creating status item");
    state.controller = std::make_unique<ZevStatusItemController>(icon_dir);
    for (GtkWindow* window : state.observed) {
        gtk_window_add_accel_group(window, state.controller->accelerators());
    }
    update_ui_visibility();
}

ZevStatusItemController* status_item_controller() { return shell_windows().controller.get(); }

bool show_app_windows() {
    const std::vector<GtkWindow*> windows = app_windows();
    if (windows.empty()) {
        return false;
    }
    for (GtkWindow* window : windows) {
        observe(window);
        if (iconified(window)) {
            gtk_window_deiconify(window);
        }
        if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
            gtk_widget_show(GTK_WIDGET(window));
        }
        gtk_window_present(window);
    }
    return true;
}

void update_ui_visibility() {
    bool visible = false;
    for (GtkWindow* window : app_windows()) {
        if (gtk_widget_get_mapped(GTK_WIDGET(window)) && !iconified(window)) {
            visible = true;
            break;
        }
    }
    zev_desktop_set_ui_visible(visible ? 1 : 0);
}

}  // namespace shell
