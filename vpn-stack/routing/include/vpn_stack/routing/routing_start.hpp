#pragma once
// The routing an engine starts with: the fixed upstream of a fixed mode, or the rules compiled
// from the configuration database (migrated first, so an older file is brought up to date).

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "vpn_stack/routing/config.hpp"
#include "vpn_stack/routing/routing_runtime.hpp"

namespace vpn_stack {

struct RoutingStart {
    std::shared_ptr<routing_runtime::RoutingRuntime> runtime;
    // The database later reloads compile; none for a fixed mode.
    std::optional<std::string> db_path;
};

// A fixed mode opens nothing. Database routing uses `config_dir` or the default directory; a
// read-only store must already exist and is compiled as it is.
common::Result<RoutingStart> start_routing(const RoutingMode& mode, const std::optional<std::string>& config_dir);

}  // namespace vpn_stack
