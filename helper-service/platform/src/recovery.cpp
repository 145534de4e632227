/*
 * Undoes the system changes that an earlier process recorded in the journal and did not take back.
 * The recorded entries are undone one after another and reported through note, so one failure
 * doesn't stop the rest. DNS and route entries are cleared only after their undo worked, which
 * lets a later run try the failed ones again.
 */
#include "helper_service/platform/recovery.hpp"

#include <net/if.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/log.hpp"
#include "helper_service/platform/netlink.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_device.hpp"
#include "helper_service/platform/tun_dns.hpp"
#include "log_targets.hpp"

namespace helper_service::platform {
namespace {

void note(RecoveryReport& report, common::Result<void> outcome, std::string what) {
    if (outcome) {
        LOG_WARN(kRecoveryLogTarget, "undid {} left by an earlier helper process", what);
        report.undone.push_back(std::move(what));
    } else {
        LOG_WARN(kRecoveryLogTarget, "cannot undo {} left by an earlier helper process: {}", what, outcome.error().message);
        report.errors.push_back(fmt::format("{}: {}", what, outcome.error().message));
    }
}

common::Result<void> undo_routes(ChangeJournal& journal, const RouteChange& change) {
    // The routes went away with the device unless another process still holds it open.
    if (::if_nametoindex(change.device.c_str()) == change.interface_index) {
        for (const char* destination : TunDevice::kSplitRoutes) {
            // A route that is already gone counts as removed, so a run after a partial one gets
            // past it. Any other error returns before the journal entry is cleared.
            auto removed = netlink::delete_device_route(destination, change.interface_index);
            if (!removed && removed.error().kind != netlink::NetlinkError::Kind::NotFound) {
                return common::fail(removed.error().message);
            }
        }
    }
    return journal.clear_routes();
}

common::Result<void> undo_resolved_link(ChangeJournal& journal, const ResolvedLinkChange& change) {
    // Name and index must both match. If tun0 was recorded with index 7 and the present tun0 has
    // index 9, that is another link: it is left alone and only the entry is cleared.
    if (::if_nametoindex(change.device.c_str()) == change.interface_index) {
        if (auto reverted = revert_resolved_link(change.interface_index, std::chrono::milliseconds(5000)); !reverted) {
            return reverted;
        }
    }
    return journal.clear_resolved_link();
}

}  // namespace

// Must run before this process records changes of its own: the journal doesn't say who wrote an
// entry, so those would be undone as well.
RecoveryReport undo_previous_changes(ChangeJournal& journal, RecoveryScope scope) {
    RecoveryReport report;
    auto state = journal.load();
    if (!state) {
        // Kept for a look, and out of the way: a journal that can't be read would refuse every
        // later change until the next boot.
        const auto aside = journal.file().string() + ".damaged";
        const bool moved = ::rename(journal.file().c_str(), aside.c_str()) == 0;
        LOG_ERROR(kRecoveryLogTarget, "{}; {}", state.error().message, moved ? "moved to " + aside : "left in place");
        report.errors.push_back(state.error().message);
        return report;
    }
    // With another scope the proxy entry stays in the journal. The backend's shared_ptr has a
    // deleter that does nothing, because the caller owns the journal.
    if (state->system_proxy && scope == RecoveryScope::All) {
        // The proxy goes first: a proxy pointing at a dead port breaks every application.
        GnomeProxyBackend backend(state->system_proxy->target, std::shared_ptr<ChangeJournal>(&journal, [](auto*) {}));
        note(report, backend.restore(*state->system_proxy), "system proxy settings");
    }
    if (state->resolv_conf) {
        auto restored = restore_resolv_conf(*state->resolv_conf);
        // A failed clear is reported as an error too, although the file is already back.
        if (restored) restored = journal.clear_resolv_conf();
        note(report, std::move(restored), fmt::format("tunnel DNS in {}", state->resolv_conf->path));
    }
    if (state->resolved_link) {
        note(report, undo_resolved_link(journal, *state->resolved_link),
             fmt::format("tunnel DNS of link {}", state->resolved_link->device));
    }
    if (state->routes) {
        note(report, undo_routes(journal, *state->routes), fmt::format("split routes via {}", state->routes->device));
    }
    return report;
}

}  // namespace helper_service::platform
