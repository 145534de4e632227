// fenwa.lumoth.Tarvo.PrivilegedHelper: the root helper daemon. systemd starts it on the
// first connection to its socket (or root starts it by hand and it binds the socket
// itself); it serves one TarvoShell session and exits 0 once that client is gone and
// everything it set up is undone.
//
// Two more uses, each run as root by the package's tools:
//   --undo-machine-changes   the boot unit: undoes the machine's changes (resolv.conf, the
//                            resolved link, routes) a helper recorded and could not undo
//                            before the machine went down; a desktop proxy is left for its
//                            user's next session, when the next helper starts
//   --register               the application's install step, through pkexec: enables the
//                            socket and adds the user who ran pkexec to the helper's group

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "desktop_helper/logging/logging.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/recovery.hpp"
#include "helper_service/service/peer.hpp"
#include "helper_service/service/registration.hpp"
#include "helper_service/service/service.hpp"

namespace {

void print_error(const std::string& line) { std::fputs(fmt::format("zev desktop helper: {}\n", line).c_str(), stderr); }

int undo_machine_changes() {
    namespace platform = helper_service::platform;
    const auto report =
        platform::undo_previous_changes(*platform::ChangeJournal::system(), platform::RecoveryScope::Machine);
    for (const auto& undone : report.undone) std::printf("undid %s\n", undone.c_str());
    for (const auto& error : report.errors) print_error(fmt::format("cannot undo {}", error));
    return report.errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--undo-machine-changes") return undo_machine_changes();
    if (argc == 2 && std::string_view(argv[1]) == "--register") {
        auto registered = helper_service::register_for_pkexec_caller(helper_service::policy_from_environment());
        if (!registered) {
            print_error(registered.error().what());
            return 1;
        }
        return 0;
    }
    if (argc > 1) {
        print_error(fmt::format("unknown argument {}", argv[1]));
        return 64;
    }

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
    // The log holds visited host names: root and the helper's group read it, whoever the client.
    if (policy.allowed_group) desktop_helper::logging::set_log_reader_group(*policy.allowed_group);
    auto listener = helper_service::listening_socket();
    if (!listener) {
        LOG_ERROR("helper_service", "no listening socket: {}", listener.error().what());
        print_error(fmt::format("no listening socket: {}", listener.error().what()));
        return 1;
    }
    return helper_service::run_service(*listener, policy);
}
