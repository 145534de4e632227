/*
 * Compiles the routing tables of the SQLite database into an in-memory Navigator, wrapped in a
 * snapshot with its generation. One read transaction covers the whole compilation: rule rows are
 * read first, then selections and proxies, which are joined by rule set id, and finally the GeoIP
 * databases that the rules refer to. A row with unusable values is skipped, whereas a read that
 * breaks off fails the compilation, so a partly read table doesn't become a snapshot.
 */
#include "vpn_stack/routing/rules_compile.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <strings.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "vpn_config/database/database.hpp"
#include "vpn_config/records/records.hpp"
#include "vpn_stack/routing/rules_text.hpp"
#include "log_targets.hpp"

namespace vpn_stack::load_balance {
namespace {

constexpr const char* kSelectionsSql = "SELECT ruleset_id, proxy_id FROM selections";
// read_proxies and read_endpoint address these columns by position, for example 2 for domain and
// 11 for encrypt_method, so a change of order here has to be made there too.
constexpr const char* kProxiesSql =
    "SELECT id, protocol, domain, port, password, sni, skip_cert_verify, obfs, obfs_host, tfo, udp_relay, "
    "encrypt_method, hysteria2_obfs, hysteria2_obfs_password, hysteria2_pin_sha256 FROM proxies";
constexpr const char* kRulesetProxySql =
    "SELECT proxy_id FROM selections INNER JOIN rulesets ON selections.ruleset_id == rulesets.id "
    "WHERE rulesets.name = ?";
// The database's id comes along so that a database used by several rules is loaded once.
constexpr const char* kGeoDataSql =
    "SELECT mmdb.id, mmdb.data FROM mmdb INNER JOIN rule_subscribes ON mmdb.id = rule_subscribes.mmdb_id "
    "INNER JOIN rulesets ON rulesets.rule_subscribe_url = rule_subscribes.url "
    "INNER JOIN rules on rules.ruleset_id == rulesets.id WHERE rules.id = ?";

// Finalizes the statement on early returns as well; SQLite can't fully close a connection that
// still has open statements.
struct StatementCloser {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Checks the parameter count up front because SQLite treats an unbound parameter as NULL, so a
// mismatch would show up as missing rows and not as an error.
common::Result<Statement> prepare(sqlite3* db, const std::string& sql, int parameter_count) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        return common::fail(fmt::format("prepare \"{}\" failed: {}", sql, sqlite3_errmsg(db)));
    }
    // Owned from here on, so the mismatch return below finalizes it too.
    Statement stmt(raw);
    if (sqlite3_bind_parameter_count(raw) != parameter_count) {
        return common::fail(fmt::format("\"{}\" takes {} parameters, expected {}", sql,
                                        sqlite3_bind_parameter_count(raw), parameter_count));
    }
    return stmt;
}

// True for a row, false when the statement is done. Any other outcome (a lock that outlasted
// the busy time-out, an I/O error, corruption) is a failure of the whole read.
common::Result<bool> step(sqlite3* db, sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return common::fail(fmt::format("reading \"{}\" failed: {}", sqlite3_sql(stmt), sqlite3_errmsg(db)));
}

// Typed reads of one row. A column that does not hold the expected type marks the row
// unreadable; the caller checks `ok()` after reading all it needs.
class RowReader {
public:
    explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

    bool ok() const noexcept { return ok_; }

    std::int64_t integer(int column) {
        // The type is checked first because SQLite converts silently: the text "abc" would read as
        // 0. A mismatch also returns 0, but clears ok().
        if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return unreadable<std::int64_t>();
        return sqlite3_column_int64(stmt_, column);
    }
    // NULL is a valid answer and leaves ok() alone; text or a blob in the column still marks the
    // row unreadable.
    std::optional<std::int64_t> nullable_integer(int column) {
        if (is_null(column)) return std::nullopt;
        return integer(column);
    }
    std::int32_t int32(int column) { return in_range<std::int32_t>(integer(column)); }
    // 65535 passes, while 65536 or -1 marks the row unreadable instead of wrapping to another
    // port.
    std::uint16_t port(int column) { return in_range<std::uint16_t>(integer(column)); }
    bool flag(int column) { return integer(column) != 0; }
    bool nullable_flag(int column) { return nullable_integer(column).value_or(0) != 0; }

    std::string text(int column) {
        if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return unreadable<std::string>();
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // The text call comes first because it may convert the value, and the byte count must
        // describe the result. Building from a count also keeps any NUL inside the text.
        std::string value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
        if (!common::is_valid_utf8(value)) return unreadable<std::string>();
        return value;
    }
    std::optional<std::string> nullable_text(int column) {
        if (is_null(column)) return std::nullopt;
        return text(column);
    }

private:
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

    template <class T>
    T unreadable() {
        ok_ = false;
        // Hands back a harmless value so that the caller can read on and check once at the end.
        return T{};
    }
    template <class T>
    T in_range(std::int64_t value) {
        if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return unreadable<T>();
        return static_cast<T>(value);
    }

    // Borrowed: the reader is valid only while the statement stays on the same row.
    sqlite3_stmt* stmt_;
    bool ok_ = true;
};

// Runs a statement without parameters and hands each row to `read_row`.
template <class ReadRow>
common::Result<void> for_each_row(sqlite3* db, const char* sql, ReadRow read_row) {
    auto stmt = prepare(db, sql, 0);
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
        auto row = step(db, stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        // The row's values last only until the next step, so the callback must copy what it keeps.
        read_row(stmt->get());
    }
}

// Patterns of one rule type in lower case, rules before custom rules, then longest first
// (stable).
std::vector<RuleEntry> rule_list(const std::vector<RuleRow>& rules, const std::vector<RuleRow>& custom,
                                 vpn_config::RuleType type) {
    auto list = rules_of_type(rules, vpn_config::code(type));
    auto custom_list = rules_of_type(custom, vpn_config::code(type));
    list.insert(list.end(), std::make_move_iterator(custom_list.begin()), std::make_move_iterator(custom_list.end()));
    for (auto& entry : list) entry.pattern = fold_ascii_case(entry.pattern);
    // Between patterns of equal length the stable sort keeps the order built above, so an ordinary
    // rule stays ahead of a custom one.
    std::stable_sort(list.begin(), list.end(),
                     [](const RuleEntry& a, const RuleEntry& b) { return a.pattern.size() > b.pattern.size(); });
    return list;
}

// Gives nothing for an unknown protocol code or for Direct. A bad column doesn't stop it: the
// endpoint is still built from placeholder values, so the caller must check row.ok() before using
// the result.
std::optional<net::ProxyEndpoint> read_endpoint(RowReader& row, std::int64_t protocol) {
    using vpn_config::ProxyProtocol;
    const auto kind = vpn_config::from_code<ProxyProtocol>(protocol);
    if (!kind || *kind == ProxyProtocol::Direct) return std::nullopt;

    auto password = row.text(4);
    auto server = row.text(2);
    const auto port = row.port(3);
    // An absent or empty server name means the server host.
    auto sni_or_server = [&] {
        auto sni = row.nullable_text(5);
        return (sni && !sni->empty()) ? net::SharedText(std::move(*sni)) : net::SharedText(server);
    };
    auto optional_text = [&](int column) -> std::optional<net::SharedText> {
        auto value = row.nullable_text(column);
        if (!value) return std::nullopt;
        return net::SharedText(std::move(*value));
    };

    switch (*kind) {
        case ProxyProtocol::Trojan: {
            // Worked out before the endpoint is built, because it may copy server, which the
            // initializer below moves from.
            auto sni = sni_or_server();
            return net::TrojanEndpoint{std::move(password), std::move(server), std::move(sni), port,
                                       row.nullable_flag(6)};
        }
        case ProxyProtocol::Shadowsocks: {
            net::ShadowsocksEndpoint endpoint{std::move(password), std::move(server),
                                              row.nullable_text(8).value_or(""), port};
            // The schema stores an option that was not given as NULL: it means off.
            endpoint.obfs = row.nullable_flag(7);
            endpoint.tfo = row.nullable_flag(9);
            endpoint.udp_relay = row.nullable_flag(10);
            // Code 1 selects AES-128-GCM. NULL or another number becomes Unsupported, which keeps
            // the proxy in the table under its id.
            endpoint.cipher = row.nullable_integer(11) == 1 ? net::ShadowsocksCipher::Aes128Gcm
                                                            : net::ShadowsocksCipher::Unsupported;
            return endpoint;
        }
        case ProxyProtocol::Hysteria2: {
            auto sni = sni_or_server();
            const bool skip_cert_verify = row.nullable_flag(6);
            auto obfs = optional_text(12);
            auto obfs_password = optional_text(13);
            auto pin = optional_text(14);
            return net::Hysteria2Endpoint{std::move(password), std::move(server), port, std::move(sni),
                                          skip_cert_verify}
                .with_optional_settings(std::move(obfs), std::move(obfs_password), std::move(pin));
        }
        // Turned away at the top already; listed so that the switch covers the whole enum.
        case ProxyProtocol::Direct:
            break;
    }
    return std::nullopt;
}

// Maps proxy id to endpoint. Unreadable rows and protocols without an endpoint are left out, and
// resolve then treats their ids as missing.
common::Result<std::unordered_map<std::int32_t, net::ProxyEndpoint>> read_proxies(sqlite3* db) {
    std::unordered_map<std::int32_t, net::ProxyEndpoint> proxies;
    auto done = for_each_row(db, kProxiesSql, [&](sqlite3_stmt* stmt) {
        RowReader row(stmt);
        const auto id = row.int32(0);
        const auto protocol = row.integer(1);
        // Checked before going on because a failed read gives 0, which must not be taken for a
        // real protocol code.
        if (!row.ok()) return;
        auto endpoint = read_endpoint(row, protocol);
        if (!endpoint || !row.ok()) return;
        // Only warns, and the proxy is stored all the same. That matters to resolve: a stored but
        // unsupported proxy gets the connection refused with a reason, while an absent one chosen
        // by a rule would let it go direct.
        if (auto usable = net::proxy::check_supported(*endpoint); !usable) {
            LOG_WARN(kLogTarget, "proxy {} can't carry connections: {}", id, usable.error().message);
        }
        proxies.insert_or_assign(id, std::move(*endpoint));
    });
    if (!done) return std::unexpected(done.error());
    return proxies;
}

// Maps rule set id to the selected proxy. If a rule set occurs twice, the row read last wins.
common::Result<std::unordered_map<std::int64_t, std::int32_t>> read_selections(sqlite3* db) {
    std::unordered_map<std::int64_t, std::int32_t> proxy_by_ruleset;
    auto done = for_each_row(db, kSelectionsSql, [&](sqlite3_stmt* stmt) {
        RowReader row(stmt);
        const auto ruleset_id = row.integer(0);
        const auto proxy_id = row.int32(1);
        if (row.ok()) proxy_by_ruleset.insert_or_assign(ruleset_id, proxy_id);
    });
    if (!done) return std::unexpected(done.error());
    return proxy_by_ruleset;
}

// A database read once, shared by every country code whose rule set uses it.
struct LoadedGeoData {
    std::size_t length = 0;
    // Null when the bytes are not a MaxMind DB.
    std::shared_ptr<const GeoIpDatabase> reader;
};

// Loads the GeoIP database of each country code's rule, in rule id order. A lookup that finds
// nothing only leaves that code without a reader; a failing read fails the compilation.
common::Result<void> load_geoip_readers(sqlite3* db, Navigator& navigator) {
    // Sorted by rule id, which makes the load order repeatable. The views point at the keys of
    // geoip_rule_by_country, so that map must not change while this one is in use.
    std::map<std::int64_t, std::string_view> codes_by_rule;
    for (const auto& [code, rule_id] : navigator.geoip_rule_by_country) codes_by_rule.emplace(rule_id, code);
    if (codes_by_rule.empty()) return {};

    auto stmt = prepare(db, kGeoDataSql, 1);
    std::map<std::int64_t, LoadedGeoData> loaded_by_database;
    for (const auto& [rule_id, code] : codes_by_rule) {
        // A statement that couldn't be prepared, for example because a table is absent, is logged
        // for each rule and leaves the readers empty; it doesn't fail the compilation.
        if (!stmt) {
            LOG_INFO(kLogTarget, "Lookup GEO Data in DB found Err({})", stmt.error().message);
            continue;
        }
        sqlite3_stmt* query = stmt->get();
        // The previous round may have left the statement on a row, and SQLite refuses to bind
        // until it is reset.
        sqlite3_reset(query);
        sqlite3_bind_int64(query, 1, rule_id);
        // Takes only the first row, although the joins can give several for one rule.
        auto row = step(db, query);
        if (!row) return std::unexpected(row.error());
        if (!*row) {
            LOG_INFO(kLogTarget, "Lookup GEO Data in DB found Err(no GeoIP database for rule {} ({}))", rule_id, code);
            continue;
        }
        if (sqlite3_column_type(query, 1) != SQLITE_BLOB) {
            LOG_INFO(kLogTarget, "Lookup GEO Data in DB found Err(GeoIP data of rule {} is not a BLOB)", rule_id);
            continue;
        }
        const std::int64_t database_id = sqlite3_column_int64(query, 0);
        // When two country rules share database 4, the first one loads it and the second stops
        // here, so geoip_readers holds it once.
        if (auto known = loaded_by_database.find(database_id); known != loaded_by_database.end()) {
            LOG_INFO(kLogTarget, "Lookup GEO Data in DB found Ok({})", known->second.length);
            continue;
        }
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(query, 1));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(query, 1));
        LOG_INFO(kLogTarget, "Lookup GEO Data in DB found Ok({})", length);
        LoadedGeoData loaded{length, nullptr};
        // SQLite returns a null pointer for an empty blob, hence the length of 0. The bytes are
        // copied during open, which matters because the column pointer dies at the next reset.
        if (auto reader = GeoIpDatabase::open(std::span(data, data ? length : 0))) {
            LOG_INFO(kLogTarget, "Loaded geo");
            loaded.reader = *reader;
            navigator.geoip_readers.push_back(std::move(*reader));
        }
        // Also recorded when the open failed, so that another rule using the same database doesn't
        // try the same bytes again.
        loaded_by_database.emplace(database_id, std::move(loaded));
    }
    return {};
}

}  // namespace

// Reads one of the two rule tables, which have the same columns. With negate_ids, row 12 is
// returned as -12, so that ids of both tables can share one map. Rows with a wrong type or invalid
// UTF-8 are skipped.
common::Result<std::vector<RuleRow>> read_rule_rows(sqlite3* db, RuleTable table, bool negate_ids) {
    const char* sql = table == RuleTable::Rules ? "SELECT id, ruleset_id, rule_type, rule FROM rules"
                                                : "SELECT id, ruleset_id, rule_type, rule FROM custom_rules";
    std::vector<RuleRow> rows;
    auto done = for_each_row(db, sql, [&](sqlite3_stmt* stmt) {
        RowReader row(stmt);
        RuleRow rule{row.integer(0), row.integer(1), row.integer(2), row.text(3)};
        if (!row.ok()) return;
        if (negate_ids) rule.id = -rule.id;
        rows.push_back(std::move(rule));
    });
    if (!done) return std::unexpected(done.error());
    return rows;
}

// Keeps the row order, which rule_list relies on when it breaks ties between patterns of equal
// length.
std::vector<RuleEntry> rules_of_type(const std::vector<RuleRow>& rows, std::int64_t rule_type) {
    std::vector<RuleEntry> entries;
    for (const auto& row : rows) {
        if (row.rule_type == rule_type) entries.push_back(RuleEntry{row.id, row.rule});
    }
    return entries;
}

// Finds the proxy selected for a rule set by its name. No such rule set, no selection, an
// unreadable id and a failed prepare all give an empty value; only a read that breaks off is an
// error.
common::Result<std::optional<std::int32_t>> query_ruleset_proxy(sqlite3* db, std::string_view ruleset_name) {
    auto stmt = prepare(db, kRulesetProxySql, 1);
    if (!stmt) return std::optional<std::int32_t>{};
    sqlite3_stmt* query = stmt->get();
    if (sqlite3_bind_text(query, 1, ruleset_name.data(), static_cast<int>(ruleset_name.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return std::optional<std::int32_t>{};
    }
    auto row = step(db, query);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int32_t>{};
    for (int column = 0; column < sqlite3_column_count(query); ++column) {
        // Finds the column by its name, without regard to case, rather than by position.
        if (strcasecmp(sqlite3_column_name(query, column), "proxy_id") != 0) continue;
        RowReader reader(query);
        const auto proxy_id = reader.int32(column);
        return reader.ok() ? std::optional(proxy_id) : std::nullopt;
    }
    return std::optional<std::int32_t>{};
}

// Custom ids are negated here and nowhere else, so a negative rule id in the Navigator refers to a
// custom rule. The steps depend on one another: selections are needed before rules can be tied to
// proxies, and the country map before GeoIP databases are loaded.
common::Result<Navigator> compile_navigator_from_db(sqlite3* db) {
    using vpn_config::RuleType;
    auto rules = read_rule_rows(db, RuleTable::Rules, false);
    if (!rules) return std::unexpected(rules.error());
    auto custom = read_rule_rows(db, RuleTable::CustomRules, true);
    if (!custom) return std::unexpected(custom.error());

    Navigator navigator;
    // Patterns are folded to lower case here and targets before matching: DNS names are
    // case-insensitive, so a query's spelling must not decide its route, and process names
    // are compared without regard to ASCII case anyway.
    navigator.suffix_rules = rule_list(*rules, *custom, RuleType::DomainSuffix);
    navigator.exact_rules = rule_list(*rules, *custom, RuleType::Domain);
    navigator.keyword_rules = rule_list(*rules, *custom, RuleType::DomainKeyword);
    navigator.process_name_rules = rule_list(*rules, *custom, RuleType::ProcessName);

    auto selections = read_selections(db);
    if (!selections) return std::unexpected(selections.error());
    auto proxies = read_proxies(db);
    if (!proxies) return std::unexpected(proxies.error());
    navigator.proxies = std::move(*proxies);

    // Joins rules to proxies through their rule set. If rule 12 belongs to rule set 3 and the
    // selection for 3 is proxy 7, then proxy_by_rule[12] is 7; custom rule 12 gets its own entry
    // under -12. A rule whose rule set has no selection gets no entry.
    for (const auto* rows : {&*rules, &*custom}) {
        for (const auto& row : *rows) {
            if (auto selected = selections->find(row.ruleset_id); selected != selections->end()) {
                navigator.proxy_by_rule.insert_or_assign(row.id, selected->second);
            }
        }
    }

    auto default_proxy = query_ruleset_proxy(db, "Default");
    if (!default_proxy) return std::unexpected(default_proxy.error());
    auto final_proxy = query_ruleset_proxy(db, "Final");
    if (!final_proxy) return std::unexpected(final_proxy.error());
    // Either may be empty, which is a normal result and not a failure.
    navigator.default_proxy = *default_proxy;
    navigator.final_proxy = *final_proxy;

    // Custom rules never hold GeoIP rules; a later rule with the same code replaces the earlier.
    for (const auto& row : *rules) {
        if (row.rule_type == vpn_config::code(RuleType::GeoIP)) {
            // The country code is stored as written in the rule, without the lower-case folding
            // used for the other patterns.
            navigator.geoip_rule_by_country.insert_or_assign(row.rule, row.id);
        }
    }
    if (auto loaded = load_geoip_readers(db, navigator); !loaded) return std::unexpected(loaded.error());

    // Comes after the pattern lists have been filled and sorted, since the index is built over
    // them.
    navigator.index_patterns();
    return navigator;
}

// Opens the database, compiles it and closes it again. The snapshot owns copies of what it read,
// so it doesn't depend on the connection or on later changes to the file.
common::Result<RoutingSnapshot> open_routing_db(const std::string& path, std::uint64_t generation) {
    // A std::string can hold a NUL, but C file calls end a path there and would open a different
    // file.
    if (path.find('\0') != std::string::npos) return common::fail("open db failed: path contains a NUL byte");
    // Through the store's opener: in the root helper it reads only what the client may read.
    auto connection = vpn_config::open_db_file_read_only(path);
    if (!connection) return common::fail(fmt::format("open db failed: {}", connection.error().message));
    sqlite3* raw = connection->handle();

    // Makes the separate SELECTs see one state of the database. Without it, a write between
    // reading rules and selections could pair old rules with new choices. DEFERRED means the state
    // is fixed by the first read, not by this statement.
    if (sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return common::fail(fmt::format("start read transaction failed: {}", sqlite3_errmsg(raw)));
    }
    auto navigator = compile_navigator_from_db(raw);
    // Nothing was written, so rolling back merely ends the read. After some errors SQLite has
    // already ended the transaction itself; autocommit is then on again and a ROLLBACK would fail.
    if (!sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);

    if (!navigator) {
        LOG_ERROR(kLogTarget, "compile navigator from db failed: {}", navigator.error().message);
        // The caller gets this general message; the detailed cause is only in the log.
        return common::fail("compile navigator from db failed");
    }
    return RoutingSnapshot{std::move(*navigator), generation};
}

}  // namespace vpn_stack::load_balance
