#pragma once
// A desktop with a tray for one test: the virtual desktop (display and session bus) and a
// stand-in StatusNotifier watcher with a tray host, all stopped with the session. Also the
// test's side of a status item: its properties and menu over D-Bus, as a tray would read and
// click them.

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
#include "testing_support/virtual_desktop.hpp"

namespace shell::testing {

// Debian's own Python, which has the GObject bindings (another one may come first on PATH).
inline constexpr const char* kDebianPython = "/usr/bin/python3";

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
    // `with_tray` false: a desktop without any StatusNotifier watcher or host.
    static common::Result<std::unique_ptr<DesktopSession>> start(const std::filesystem::path& dir,
                                                                 bool with_tray = true);
    ~DesktopSession();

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
    std::optional<testing_support::VirtualDesktop> desktop_;
    std::optional<testing_support::ChildProcess> watcher_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace shell::testing
