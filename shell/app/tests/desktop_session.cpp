/*
 * Gives a test its own desktop and plays the tray towards a status item. start() brings up the
 * virtual desktop, then the watcher process, then a D-Bus connection to that desktop's bus. The
 * watcher's log gives wait_for_status_item() an item's bus name and object path, and that address
 * feeds item_property(), menu(), entry_id() and click(), whose D-Bus traffic goes through call().
 * Those four need a session started with the tray, since only then is there a connection.
 */
#include "desktop_session.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing_support/temp_dir.hpp"

namespace shell::testing {

namespace {

using namespace std::chrono_literals;
using testing_support::pump_until;
using testing_support::wait_until;

// Strings and object paths come back bare: g_variant_print would put quotes around them, and
// menu() and click() use the result as an object path.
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

std::optional<std::string> missing_desktop_tools() {
    if (auto missing = testing_support::VirtualDesktop::missing_programs()) {
        return missing;
    }
    // Imports the bindings for real, since the interpreter can be there without them.
    auto gi = testing_support::run_command({kDebianPython, "-c", "from gi.repository import Gio, Gdk"});
    if (!gi || gi->exit_code != 0) {
        return std::string(kDebianPython) + " has no GObject introspection (python3-gi, gir1.2-gtk-3.0)";
    }
    return std::nullopt;
}

common::Result<std::unique_ptr<DesktopSession>> DesktopSession::start(const std::filesystem::path& dir,
                                                                     bool with_tray) {
    // The constructor is private, so make_unique can't call it. An early error return destroys
    // this session and with it whatever had started.
    std::unique_ptr<DesktopSession> session(new DesktopSession());
    session->dir_ = dir;
    auto desktop = testing_support::VirtualDesktop::start(dir);
    if (!desktop) {
        return std::unexpected(desktop.error());
    }
    session->desktop_.emplace(std::move(*desktop));
    const std::string bus_address = session->desktop_->bus_address();
    if (!with_tray) {
        return session;
    }

    auto watcher = testing_support::ChildProcess::start(
        {kDebianPython, std::string(TARVO_TEST_DATA_DIR) + "/tests/status_notifier_watcher.py"},
        {.output_path = (dir / "watcher.log").string()});
    if (!watcher) {
        return std::unexpected(watcher.error());
    }
    session->watcher_.emplace(std::move(*watcher));
    // The log is how the watcher reports that it is up; on a timeout its text goes into the error.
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
    // A connection of its own, not the shared one from g_bus_get_sync: the destructor closes it,
    // which would cut off a status item using the shared connection in this process. The
    // message-bus flag makes GLib do the Hello handshake that gives it a bus name.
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
    // Null without a tray or after a failed start. This body runs before the members are
    // destroyed, so the connection closes before desktop_ goes.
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
            // Rereads the log from the start on every pass, and a later match overwrites an
            // earlier one. With "registered :1.5 /a" then "registered :1.9 /b" the result is :1.9,
            // or :1.5 when other_than is :1.9.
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
    // The callback writes into pending on this stack frame, so the call has to finish before the
    // function returns. Its 10000 ms limit lies below the 15 s wait, so a silent peer normally
    // ends as a timeout error first.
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
    // The reference passes to the caller, who must unref it.
    return pending.reply;
}

common::Result<std::string> DesktopSession::item_property(const StatusItemAddress& item, const std::string& name) {
    auto reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    GVariant* value = nullptr;
    // Unpacking the v yields a new reference, so the value and the reply are each released.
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
    // An empty name list asks for every property. Parent 0 is the root and depth -1 means all
    // levels, though only the root's direct children are read below.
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
        // Children of a layout node come boxed in variants.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
        // The &s format lends a pointer into properties, so the text is copied before the unref. A
        // missing key leaves the MenuEntry default.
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
        // A list of key combinations, each a list of keys: [["Control", "q"]] becomes Control+q.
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

// Fetches the menu anew and takes the first exact match, so with duplicate labels the upper entry
// wins.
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
    // The event carries a placeholder int32 and timestamp 0. A null reply type accepts any reply,
    // which says only that the item answered, not that the action has finished.
    auto reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    g_variant_unref(*reply);
    return {};
}

}  // namespace shell::testing
