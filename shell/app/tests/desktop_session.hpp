#pragma once
// A desktop for one test: a virtual X display, a private session bus, and a stand-in
// StatusNotifier watcher with a tray host, all stopped with the session. The test process
// itself is pointed at them (DISPLAY, DBUS_SESSION_BUS_ADDRESS), so the programs it starts
// and the GTK it runs use them. Also the test's side of a status item: its properties and
// menu over D-Bus, as a tray would read and click them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "common/error.hpp"
#include "testing_support/process.hpp"

namespace shell::testing {

// Debian's own Python, which has the GObject bindings (another one may come first on PATH).
inline constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

// Why the session cannot run here (a program that is missing), or none.
std::optional<std::string> missing_desktop_tools();

// A status item as the watcher saw it register.
struct StatusItemAddress {
    std::string bus_name;
    std::string object_path;
};

struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;  // "separator", or empty for a standard item
    bool visible = true;
    std::string shortcut;  // "Control+q"
};

class DesktopSession {
public:
    static common::Result<std::unique_ptr<DesktopSession>> start(const std::filesystem::path& dir);
    ~DesktopSession();

    const std::string& display() const noexcept { return display_; }

    // The status item that registered last, once one did; not one on the bus name
    // `other_than` (a program that ended).
    std::optional<StatusItemAddress> wait_for_status_item(std::chrono::milliseconds timeout,
                                                          const std::string& other_than = {});

    // A property of the item's org.kde.StatusNotifierItem interface, as text.
    common::Result<std::string> item_property(const StatusItemAddress& item, const std::string& name);
    // The item's menu, top level, in order.
    common::Result<std::vector<MenuEntry>> menu(const StatusItemAddress& item);
    // A click on a menu entry, as a tray sends it.
    common::Result<void> click(const StatusItemAddress& item, int entry_id);
    // The id of the entry with this label.
    common::Result<int> entry_id(const StatusItemAddress& item, const std::string& label);

private:
    DesktopSession() = default;
    // One D-Bus call; the default main context turns while it waits, so a status item in this
    // very process can answer.
    common::Result<GVariant*> call(const std::string& bus_name, const std::string& path, const std::string& interface,
                                   const std::string& method, GVariant* parameters, const GVariantType* reply_type);

    std::filesystem::path dir_;
    std::string display_;
    std::optional<testing_support::ChildProcess> xvfb_;
    std::optional<testing_support::ChildProcess> bus_;
    std::optional<testing_support::ChildProcess> watcher_;
    GDBusConnection* connection_ = nullptr;
};

// Turns the default main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Waits, without a main loop, until `done` holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace shell::testing
