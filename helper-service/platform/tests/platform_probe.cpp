// A stand-in for the helper in the crash tests: "install" makes every system change the helper
// makes (TUN device and split routes, tunnel DNS in /etc/resolv.conf, the desktop proxy),
// says "ready" and waits to be killed; "recover" is the next helper's start.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "helper_service/platform/recovery.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_device.hpp"
#include "helper_service/platform/tun_dns.hpp"

using namespace helper_service::platform;

namespace {

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// Collects the session settings from the probe's own environment, which the test that starts it
// has prepared. Unset variables are left out instead of being passed on as empty strings, and the
// user and group fields keep their defaults.
GsettingsTarget own_session() {
    GsettingsTarget target;
    for (const char* name : {"HOME", "PATH", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "GSETTINGS_BACKEND"}) {
        if (const char* value = std::getenv(name)) target.env.emplace_back(name, value);
    }
    return target;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: helper_platform_probe install <journal> <backup-dir> | recover <journal>");
    const std::string mode = argv[1];
    // The device and both backends share this one journal, so a single file lists everything that
    // recovery has to undo.
    auto journal = std::make_shared<ChangeJournal>(argv[2]);
    if (mode == "recover") {
        const auto report = undo_previous_changes(*journal);
        for (const auto& undone : report.undone) std::printf("undone: %s\n", undone.c_str());
        for (const auto& error : report.errors) std::printf("error: %s\n", error.c_str());
        // The exit status reflects errors only; a run that found nothing to undo also returns 0.
        return report.errors.empty() ? 0 : 1;
    }
    if (mode != "install" || argc < 4) return fail("unknown mode");
    // The device and the backends are locals of main, and the loop at the end never returns. Their
    // destructors therefore don't run, and a kill leaves the changes in place.
    auto device = TunDevice::open(journal);
    if (!device) return fail(device.error().message);
    auto upstream = (*device)->default_route();
    // A failed lookup and a machine without a default route are treated alike: the routes are set
    // up with no upstream.
    if (auto set = (*device)->setup_routes_with_scoped_route(upstream ? *upstream : std::nullopt); !set) {
        return fail(set.error().message);
    }
    ResolvConfDnsBackend dns_backend(journal, "/etc/resolv.conf", argv[3]);
    // DNS comes after the device because it needs the interface name and index.
    if (auto dns = system_dns::set_for_tun(&dns_backend, TunLink{(*device)->name(), (*device)->interface_index()});
        !dns) {
        return fail(dns.error().message);
    }
    GnomeProxyBackend proxy_backend(own_session(), journal);
    if (auto proxy = system_proxy::set_enabled(&proxy_backend, true, {"localhost"}); !proxy) {
        return fail(proxy.error().message);
    }
    std::printf("ready %s\n", (*device)->name().c_str());
    // Output redirected to a file is buffered in full and a killed process never flushes it.
    // Without this the waiting test wouldn't see the line.
    std::fflush(stdout);
    while (true) ::pause();
}
