#include "desktop_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing_support/temp_dir.hpp"

namespace shell::testing {

namespace {

using namespace std::chrono_literals;

std::string text_of(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        return g_variant_get_string(value, nullptr);
    }
    gchar* printed = g_variant_print(value, FALSE);
    std::string text = printed;
    g_free(printed);
    return text;
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<std::string> missing_desktop_tools() {
    for (const char* program : {"Xvfb", "dbus-daemon", "xdotool"}) {
        if (!testing_support::have_program(program)) {
            return std::string(program) + " is not installed";
        }
    }
    auto gi = testing_support::run_command({DEBIAN_PYTHON, "-c", "from gi.repository import Gio, Gdk"});
    if (!gi || gi->exit_code != 0) {
        return std::string(DEBIAN_PYTHON) + " has no GObject introspection (python3-gi, gir1.2-gtk-3.0)";
    }
    return std::nullopt;
}

common::Result<std::unique_ptr<DesktopSession>> DesktopSession::start(const std::filesystem::path& dir) {
    std::unique_ptr<DesktopSession> session(new DesktopSession());
    session->dir_ = dir;
    // A display number no other server holds.
    int display = 0;
    for (int n = 50 + getpid() % 400;; ++n) {
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            display = n;
            break;
        }
    }
    session->display_ = ":" + std::to_string(display);
    auto xvfb = testing_support::ChildProcess::start(
        {"Xvfb", session->display_, "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
        {.output_path = (dir / "xvfb.log").string()});
    if (!xvfb) {
        return std::unexpected(xvfb.error());
    }
    session->xvfb_.emplace(std::move(*xvfb));
    if (!wait_until([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s)) {
        return common::fail("Xvfb did not start");
    }

    const auto bus_path = dir / "bus";
    auto bus = testing_support::ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_path.string()},
        {.output_path = (dir / "dbus.log").string()});
    if (!bus) {
        return std::unexpected(bus.error());
    }
    session->bus_.emplace(std::move(*bus));
    if (!wait_until([&] { return std::filesystem::exists(bus_path); }, 10s)) {
        return common::fail("dbus-daemon did not start");
    }
    const std::string bus_address = "unix:path=" + bus_path.string();

    setenv("DISPLAY", session->display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // No GPU on the virtual display; the web process sandbox cannot start as root in CI.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    if (geteuid() == 0) {
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }

    auto watcher = testing_support::ChildProcess::start(
        {DEBIAN_PYTHON, std::string(TARVO_TEST_DATA_DIR) + "/tests/status_notifier_watcher.py"},
        {.output_path = (dir / "watcher.log").string()});
    if (!watcher) {
        return std::unexpected(watcher.error());
    }
    session->watcher_.emplace(std::move(*watcher));
    if (!wait_until(
            [&] {
                return testing_support::read_file(dir / "watcher.log").value_or("").find("watcher ready") !=
                       std::string::npos;
            },
            15s)) {
        return common::fail("the status notifier watcher did not start: " +
                            testing_support::read_file(dir / "watcher.log").value_or(""));
    }

    GError* error = nullptr;
    session->connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (session->connection_ == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return common::fail("session bus: " + text);
    }
    return session;
}

DesktopSession::~DesktopSession() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

std::optional<StatusItemAddress> DesktopSession::wait_for_status_item(std::chrono::milliseconds timeout,
                                                                     const std::string& other_than) {
    std::optional<StatusItemAddress> found;
    pump_until(
        [&] {
            std::istringstream lines(testing_support::read_file(dir_ / "watcher.log").value_or(""));
            std::string word;
            StatusItemAddress item;
            while (lines >> word) {
                if (word == "registered" && lines >> item.bus_name >> item.object_path && item.bus_name != other_than) {
                    found = item;
                }
            }
            return found.has_value();
        },
        timeout);
    return found;
}

common::Result<GVariant*> DesktopSession::call(const std::string& bus_name, const std::string& path,
                                               const std::string& interface, const std::string& method,
                                               GVariant* parameters, const GVariantType* reply_type) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } pending;
    g_dbus_connection_call(
        connection_, bus_name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, reply_type,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) {
                p->error = error->message;
                g_error_free(error);
            }
            p->done = true;
        },
        &pending);
    pump_until([&] { return pending.done; }, 15s);
    if (!pending.done) {
        return common::fail(method + ": no reply");
    }
    if (pending.reply == nullptr) {
        return common::fail(method + ": " + pending.error);
    }
    return pending.reply;
}

common::Result<std::string> DesktopSession::item_property(const StatusItemAddress& item, const std::string& name) {
    auto reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    std::string text = text_of(value);
    g_variant_unref(value);
    g_variant_unref(*reply);
    return text;
}

common::Result<std::vector<MenuEntry>> DesktopSession::menu(const StatusItemAddress& item) {
    auto path = item_property(item, "Menu");
    if (!path) {
        return std::unexpected(path.error());
    }
    const char* no_properties[] = {nullptr};
    auto reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    std::vector<MenuEntry> entries;
    GVariant* layout = g_variant_get_child_value(*reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text)) {
            entry.label = text;
        }
        if (g_variant_lookup(properties, "type", "&s", &text)) {
            entry.type = text;
        }
        gboolean visible = TRUE;
        if (g_variant_lookup(properties, "visible", "b", &visible)) {
            entry.visible = visible;
        }
        if (GVariant* shortcut = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
            for (gsize k = 0; k < g_variant_n_children(shortcut); ++k) {
                GVariant* keys = g_variant_get_child_value(shortcut, k);
                for (gsize j = 0; j < g_variant_n_children(keys); ++j) {
                    GVariant* key = g_variant_get_child_value(keys, j);
                    entry.shortcut += (entry.shortcut.empty() ? "" : "+") + std::string(g_variant_get_string(key, nullptr));
                    g_variant_unref(key);
                }
                g_variant_unref(keys);
            }
            g_variant_unref(shortcut);
        }
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
        entries.push_back(std::move(entry));
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(*reply);
    return entries;
}

common::Result<int> DesktopSession::entry_id(const StatusItemAddress& item, const std::string& label) {
    auto entries = menu(item);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (const auto& entry : *entries) {
        if (entry.label == label) {
            return entry.id;
        }
    }
    return common::fail("no menu entry " + label);
}

common::Result<void> DesktopSession::click(const StatusItemAddress& item, int entry_id) {
    auto path = item_property(item, "Menu");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    g_variant_unref(*reply);
    return {};
}

}  // namespace shell::testing
