#pragma once
// Compiles the routing rules stored in vpn.db into a `Navigator`, reading everything inside one
// deferred read transaction of a read-only connection. The database is never written here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/error.hpp"
#include "vpn_stack/routing/rules_navigator.hpp"

namespace vpn_stack::load_balance {

// One row of `rules` or `custom_rules`; custom rule ids are negated so the two never collide.
struct RuleRow {
    std::int64_t id = 0;
    std::int64_t ruleset_id = 0;
    std::int64_t rule_type = 0;
    std::string rule;

    bool operator==(const RuleRow&) const = default;
};

// The two rule tables; only these names are ever put into a statement.
enum class RuleTable { Rules, CustomRules };

// The rows whose four columns read as typed (others are left out). Fails when the statement
// can't be prepared or the database fails while rows are read: a short list would route
// connections as if the missing rules did not exist.
common::Result<std::vector<RuleRow>> read_rule_rows(sqlite3* db, RuleTable table, bool negate_ids);

// (id, rule text) of the rows of one type, in row order.
std::vector<RuleEntry> rules_of_type(const std::vector<RuleRow>& rows, std::int64_t rule_type);

// The proxy selected for the rule set with this name; none when there is no such rule set, no
// selection or an unreadable id. Fails only when the database fails while reading.
common::Result<std::optional<std::int32_t>> query_ruleset_proxy(sqlite3* db, std::string_view ruleset_name);

// The whole compilation on a connection that is inside a read transaction.
common::Result<Navigator> compile_navigator_from_db(sqlite3* db);

// Opens the database read-only, compiles it and returns a Database snapshot with this
// generation. Errors: "open db failed: {}", "start read transaction failed: {}",
// "compile navigator from db failed".
common::Result<RoutingSnapshot> open_routing_db(const std::string& path, std::uint64_t generation);

}  // namespace vpn_stack::load_balance
