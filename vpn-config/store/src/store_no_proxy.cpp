// Hosts that bypass the system proxy.

#include <algorithm>

#include "store_support.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace vpn_config {
namespace {

// Stored form: trimmed of Unicode white space, ASCII letters in lower case.
std::string normalize_no_proxy_value(std::string_view value) {
    // The view cannot be edited, so the trimmed text is copied first. " Example.COM " ends up as
    // "example.com".
    std::string normalized(common::trim_white_space(value));
    for (char& c : normalized) {
        // Limiting the change to A-Z leaves the bytes of multi-byte UTF-8 characters alone, as
        // those are all above the ASCII range.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return normalized;
}

// Expects a value that has already been normalized; both writers below do that before they call
// it.
common::Result<std::int64_t> insert_no_proxy_entry(sqlite::Connection& db, const std::string& value) {
    return store::insert_row(db, "INSERT INTO no_proxy_entries (value) VALUES (?1)", "insert no proxy entry",
                             [&](sqlite::Statement& s) { s.bind(1, value); });
}

}  // namespace

common::Result<std::vector<NoProxyEntryRecord>> ConfigManager::list_no_proxy_entries() {
    // Column 0 is the id and column 1 the value, so the SELECT list and the row reader have to
    // change together.
    return store::list_rows<NoProxyEntryRecord>(
        db_, "SELECT id, value FROM no_proxy_entries ORDER BY id",
        {"prepare no proxy query", "query no proxy entries", "read no proxy entries"},
        [](const sqlite::Statement& row) -> common::Result<NoProxyEntryRecord> {
            return NoProxyEntryRecord{.id = row.column_int64(0), .value = row.column_text(1)};
        });
}

common::Result<std::int64_t> ConfigManager::add_no_proxy_entry(std::string_view value) {
    // Normalizing comes before the check, so require_text judges the text that would be stored.
    // Unlike set_no_proxy_entries, this path does not itself look for an equal entry.
    const std::string normalized = normalize_no_proxy_value(value);
    if (auto valid = store::require_text("no proxy entry", normalized); !valid) return std::unexpected(valid.error());
    return insert_no_proxy_entry(db_, normalized);
}

common::Result<void> ConfigManager::set_no_proxy_entries(const std::vector<std::string>& values) {
    // Blank values are skipped, and so is a value equal to one kept earlier.
    std::vector<std::string> kept;
    // The first appearance decides the order. "A.com", " a.COM" and "" leave one entry, "a.com".
    // The search is linear in the number of kept values.
    for (const std::string& value : values) {
        std::string normalized = normalize_no_proxy_value(value);
        if (normalized.empty() || std::ranges::find(kept, normalized) != kept.end()) continue;
        kept.push_back(std::move(normalized));
    }
    // Clearing and refilling share one transaction, so a failed insert does not leave the table
    // empty or half filled. An empty list is allowed and simply clears the table.
    return store::in_transaction(
        db_, "begin no proxy transaction", "commit no proxy transaction", [&]() -> common::Result<void> {
            if (auto cleared = db_.exec("DELETE FROM no_proxy_entries"); !cleared) {
                return store::step_failed("clear no proxy entries", cleared.error());
            }
            for (const std::string& value : kept) {
                if (auto inserted = insert_no_proxy_entry(db_, value); !inserted) {
                    return std::unexpected(inserted.error());
                }
            }
            return {};
        });
}

// The braces in the last text are the place for the id in the not-found message.
common::Result<void> ConfigManager::delete_no_proxy_entry(std::int64_t entry_id) {
    return store::delete_by_id(db_, "DELETE FROM no_proxy_entries WHERE id = ?1", entry_id, "delete no proxy entry",
                               "no proxy entry {} not found");
}

}  // namespace vpn_config
