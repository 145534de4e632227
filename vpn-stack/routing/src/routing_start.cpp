/*
 * Creates the routing runtime at start-up. A mode with a fixed endpoint needs no files; otherwise
 * the database is found, prepared if allowed, and compiled into the first snapshot.
 */
#include "vpn_stack/routing/routing_start.hpp"

#include "vpn_config/database/database.hpp"
#include "vpn_stack/routing/rules_compile.hpp"

namespace vpn_stack {

common::Result<RoutingStart> start_routing(const RoutingMode& mode, const std::optional<std::string>& config_dir) {
    using routing_runtime::RoutingRuntime;
    if (auto fixed = mode.fixed_endpoint()) {
        // No database path is returned here, in keeping with the true flag, which makes the
        // runtime refuse reloads.
        return RoutingStart{std::make_shared<RoutingRuntime>(load_balance::RoutingSnapshot{std::move(*fixed), 1}, true),
                            std::nullopt};
    }

    std::filesystem::path dir;
    if (config_dir) {
        dir = *config_dir;
    } else {
        auto default_dir = vpn_config::default_config_dir();
        if (!default_dir) return std::unexpected(default_dir.error());
        dir = std::move(*default_dir);
    }
    // The engine's own connection only migrates the file; compilation opens it read-only.
    const auto* database = std::get_if<RoutingMode::Database>(&mode.kind);
    // Only a database mode marked read-only skips this step; its file must already be there in a
    // usable form.
    if (database == nullptr || !database->read_only) {
        if (auto db = vpn_config::init_db(dir); !db) return std::unexpected(db.error());
    }
    std::string db_path = (dir / "vpn.db").string();

    auto snapshot = load_balance::open_routing_db(db_path, 1);
    if (!snapshot) return std::unexpected(snapshot.error());
    // The path goes back to the caller because reload takes it as an argument.
    return RoutingStart{std::make_shared<RoutingRuntime>(std::move(*snapshot), false), std::move(db_path)};
}

}  // namespace vpn_stack
