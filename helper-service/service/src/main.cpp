// fenwa.lumoth.Tarvo.PrivilegedHelper: the root helper daemon. systemd starts it on the
// first connection to its socket (or root starts it by hand and it binds the socket
// itself); it serves one TarvoShell session and exits 0 once that client is gone and
// everything it set up is undone.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "helper_service/service/peer.hpp"
#include "helper_service/service/service.hpp"

int main() {
    // Before any thread exists, so that only the service's signalfd sees these.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zev_desktop_helper_record_boot();
    // Tests and development: the desktop proxy settings in a GSettings keyfile store.
    if (const char* dir = std::getenv("TARVO_HELPER_PROXY_SETTINGS"); dir != nullptr && *dir != '\0') {
        desktop_helper::use_proxy_settings_at(dir);
    }
    auto policy = helper_service::policy_from_environment();
    auto listener = helper_service::listening_socket(policy.allowed_group);
    if (!listener) {
        LOG_ERROR("helper_service", "no listening socket: {}", listener.error().what());
        std::fputs(fmt::format("zev desktop helper: no listening socket: {}\n", listener.error().what()).c_str(), stderr);
        return 1;
    }
    return helper_service::run_service(*listener, policy);
}
