/*
 * Reads the proxies of a Surge profile and replaces the stored proxies of that profile with them.
 * The lines of the "Proxy" section become SurgeProxy values, which go into a temporary table
 * shaped like proxies. There they take over the ids of stored proxies with the same name, so that
 * selections pointing to them survive the replacement. The steps share one transaction and two
 * temporary tables and depend on their order; after a failure the caller must roll back, which
 * also removes the temporary tables.
 */
#include "vpn_config/database/surge_proxy_import.hpp"

#include <map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/white_space.hpp"
#include "vpn_config/database/surge_rule_import.hpp"
#include "text.hpp"

namespace vpn_config::configuration::proxy {

namespace {

constexpr std::string_view kLogTarget = "vpn_config::configuration::proxy";

// Matches the exact lower-case spelling. A type not listed here makes parse_proxy_line drop the
// line.
std::optional<ProxyProtocol> protocol_of(std::string_view type) {
    if (type == "trojan") return ProxyProtocol::Trojan;
    if (type == "ss") return ProxyProtocol::Shadowsocks;
    if (type == "hysteria2" || type == "hy2") return ProxyProtocol::Hysteria2;
    return std::nullopt;
}

// An unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and
        // can't overflow 32 bits. "65535" passes, "65536" fails at its last digit, and "0" is
        // accepted.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Text other than these four spellings counts as not set, which is stored as NULL and not as
// false.
std::optional<bool> parse_flag(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

// Tells an absent option from one given with an empty value. The map's std::less<> allows the
// lookup without building a string for the key.
std::optional<std::string> option(const std::map<std::string, std::string, std::less<>>& options,
                                  std::string_view key) {
    const auto found = options.find(key);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

// Parses "name = type, host, port, key=value, ...". For example, "HK = ss, host, 443,
// password=ab==, tfo=1" gives the name HK, Shadowsocks, port 443, the password "ab==" and tfo
// true. A line without a comma, with an unknown type, a bad port or no password gives nothing.
std::optional<SurgeProxy> parse_proxy_line(std::string_view line) {
    if (line.find(',') == std::string_view::npos) return std::nullopt;
    const auto fields = text::split(line, ',');

    const auto head = text::split(fields[0], '=');
    if (head.size() < 2) return std::nullopt;
    const auto protocol = protocol_of(common::trim_white_space(head[1]));
    if (!protocol) return std::nullopt;
    if (fields.size() < 3) return std::nullopt;
    const auto port = parse_port(common::trim_white_space(fields[2]));
    if (!port) return std::nullopt;

    // An option's value is everything after its first "=": base64 passwords end in "=".
    std::map<std::string, std::string, std::less<>> options;
    // The first three fields are the head, the host and the port. From there on a field without
    // "=" rejects the whole line, and a key given twice keeps its last value.
    for (std::size_t i = 3; i < fields.size(); ++i) {
        const auto eq = fields[i].find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        options[std::string(common::trim_white_space(fields[i].substr(0, eq)))] =
            std::string(common::trim_white_space(fields[i].substr(eq + 1)));
    }
    auto password = option(options, "password");
    if (!password) return std::nullopt;

    SurgeProxy proxy;
    proxy.name = common::trim_white_space(head[0]);
    proxy.protocol = *protocol;
    proxy.host = common::trim_white_space(fields[1]);
    proxy.port = *port;
    proxy.password = std::move(*password);
    proxy.sni = option(options, "sni");
    // Two names for one setting. "skip-cert-verify" wins when both are present, even if its value
    // is not a valid flag; "insecure" is read only when the other is absent.
    const auto skip = option(options, "skip-cert-verify");
    const auto insecure = option(options, "insecure");
    if (skip) {
        proxy.skip_cert_verify = parse_flag(*skip);
    } else if (insecure) {
        proxy.skip_cert_verify = parse_flag(*insecure);
    }
    // One option with two meanings: Hysteria2 keeps the text as given, while for the other
    // protocols only "http" has an effect and sets the flag.
    const auto obfs = option(options, "obfs");
    if (proxy.protocol == ProxyProtocol::Hysteria2) {
        proxy.hysteria2_obfs = obfs;
    } else if (obfs == "http") {
        proxy.obfs = true;
    }
    proxy.obfs_host = option(options, "obfs-host");
    if (const auto tfo = option(options, "tfo")) proxy.tfo = parse_flag(*tfo);
    if (const auto udp = option(options, "udp-relay")) proxy.udp_relay = parse_flag(*udp);
    if (option(options, "encrypt-method") == "aes-128-gcm") proxy.encrypt_method = 1;
    // This option and the next are stored for whichever protocol the line names.
    proxy.hysteria2_obfs_password = option(options, "obfs-password");
    proxy.hysteria2_pin_sha256 = option(options, "pinSHA256");
    return proxy;
}

// Keeps three states apart in the database: NULL for not set, 0 for false and 1 for true.
std::optional<std::int64_t> stored_flag(std::optional<bool> flag) {
    if (!flag) return std::nullopt;
    return *flag ? 1 : 0;
}

// Runs a single statement that takes the profile id as ?1. failure is a format string with one
// "{}" for the database's message; it arrives as a parameter, so it is parsed at run time.
common::Result<void> run_step(sqlite::Connection& connection, std::string_view sql, std::int64_t profile_id,
                              std::string_view failure) {
    auto statement = sqlite::Statement::prepare(connection, sql);
    common::Result<void> done = statement ? common::Result<void>{} : std::unexpected(statement.error());
    if (done) done = statement->bind(1, profile_id).run();
    if (!done) return common::fail(fmt::format(fmt::runtime(failure), done.error().message));
    return {};
}

// Returns the id that the proxies will be stored under. An existing profile has only its time
// stamp renewed; its name and URL stay as they are. The two statements give ?1 different meanings,
// so the binds must follow the same branch as the SQL.
common::Result<std::int64_t> write_profile_row(sqlite::Connection& connection, const ProxyFetcher& fetcher) {
    const bool existing = std::holds_alternative<ProxyFetcher::Existing>(fetcher.profile);
    auto statement = sqlite::Statement::prepare(
        connection, existing
                        ? "UPDATE profiles SET updated_at = CURRENT_TIMESTAMP WHERE id = ?1"
                        : "INSERT INTO profiles (name, subscribe_url, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)");
    common::Result<void> done = statement ? common::Result<void>{} : std::unexpected(statement.error());
    if (done) {
        if (existing) {
            statement->bind(1, std::get<ProxyFetcher::Existing>(fetcher.profile).profile_id);
        } else {
            const auto& created = std::get<ProxyFetcher::New>(fetcher.profile);
            statement->bind(1, created.name).bind(2, created.subscribe_url);
        }
        done = statement->run();
    }
    if (!done) return common::fail(fmt::format("create or update profile failed: {}", done.error().message));
    if (existing) return std::get<ProxyFetcher::Existing>(fetcher.profile).profile_id;
    // Must be read before another INSERT on this connection changes it.
    return connection.last_insert_rowid();
}

common::Result<void> store_in_temp_table(sqlite::Connection& connection, std::int64_t profile_id,
                                         const std::vector<SurgeProxy>& proxies) {
    // The condition is never true, so this copies the column names and their order but no rows.
    // Constraints and the primary key are not copied either: id may be NULL, and the table has a
    // rowid of its own that follows the order of the lines.
    if (auto created = connection.exec("CREATE TEMP TABLE temp_proxy_table AS SELECT * FROM proxies where 1 = 0");
        !created) {
        return common::fail(fmt::format("create temp table failed: {}", created.error().message));
    }
    // id is left out and stays NULL until an old id is copied in. A column added to proxies
    // appears in the temporary table by itself but stays NULL unless it is listed and bound here
    // as well.
    auto insert = sqlite::Statement::prepare(
        connection,
        "INSERT INTO temp_proxy_table (profile_id, name, protocol, domain, port, password, sni, skip_cert_verify, "
        "obfs, obfs_host, tfo, udp_relay, encrypt_method, hysteria2_obfs, hysteria2_obfs_password, "
        "hysteria2_pin_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    if (!insert) return common::fail(fmt::format("store proxy failed: {}", insert.error().message));
    for (const auto& proxy : proxies) {
        // The statement is reused for each proxy, and the previous run left it finished. All 16
        // parameters are bound again, so nothing carries over from the proxy before.
        insert->reset();
        insert->bind(1, profile_id)
            .bind(2, proxy.name)
            .bind(3, code(proxy.protocol))
            .bind(4, proxy.host)
            .bind(5, std::int64_t{proxy.port})
            .bind(6, proxy.password)
            .bind(7, proxy.sni)
            .bind(8, stored_flag(proxy.skip_cert_verify))
            .bind(9, stored_flag(proxy.obfs))
            .bind(10, proxy.obfs_host)
            .bind(11, stored_flag(proxy.tfo))
            .bind(12, stored_flag(proxy.udp_relay))
            .bind(13, proxy.encrypt_method)
            .bind(14, proxy.hysteria2_obfs)
            .bind(15, proxy.hysteria2_obfs_password)
            .bind(16, proxy.hysteria2_pin_sha256);
        if (auto stored = insert->run(); !stored) {
            return common::fail(fmt::format("store proxy failed: {}", stored.error().message));
        }
    }
    return {};
}

// Counterpart of run_step for SQL without parameters; being based on exec, it may hold several
// statements.
common::Result<void> exec_step(sqlite::Connection& connection, std::string_view sql, std::string_view failure) {
    if (auto done = connection.exec(sql); !done) {
        return common::fail(fmt::format(fmt::runtime(failure), done.error().message));
    }
    return {};
}

}  // namespace

// Lines that can't be parsed are left out without an error, so the result may be shorter than the
// section, or empty. The order of the lines is kept.
std::vector<SurgeProxy> parse_surge_proxies(std::string_view profile_text) {
    std::vector<SurgeProxy> proxies;
    for (const auto& line : rule::section_lines(profile_text, "Proxy")) {
        if (auto proxy = parse_proxy_line(line)) proxies.push_back(std::move(*proxy));
    }
    return proxies;
}

// Replaces the profile's proxies inside the caller's transaction and returns the profile id.
// Suppose A has id 7 and B has id 8, and the new text lists A, A and C. The first A keeps id 7 and
// its selections, the second A and C get new ids, and B disappears together with its selections.
common::Result<std::int64_t> ProxyFetcher::update_db_in_transaction(sqlite::Connection& connection,
                                                                    const ProxyFetcher& fetcher,
                                                                    std::string_view profile_text) {
    // Comes first because the proxy rows carry the profile's id, which a new profile has only
    // after its insert.
    auto profile_id = write_profile_row(connection, fetcher);
    if (!profile_id) return profile_id;

    const auto proxies = parse_surge_proxies(profile_text);
    // Text without a usable proxy is an error, so the caller's rollback keeps the proxies already
    // stored and does not leave the profile empty.
    if (proxies.empty()) {
        LOG_ERROR(kLogTarget, "Proxy list is empty");
        return common::fail("proxy list is empty");
    }
    if (auto stored = store_in_temp_table(connection, *profile_id, proxies); !stored)
        return std::unexpected(stored.error());
    if (auto deferred =
            exec_step(connection, "PRAGMA defer_foreign_keys = ON", "enable deferred foreign keys failed: {}");
        !deferred) {
        return std::unexpected(deferred.error());
    }
    // A proxy that keeps its name keeps its id; of several new lines with one name, only
    // the first takes the old id (two rows can't share it).
    if (auto copied = run_step(connection,
                               "UPDATE temp_proxy_table SET id = (SELECT id FROM proxies WHERE profile_id = ?1 AND "
                               "name = temp_proxy_table.name) WHERE profile_id = ?1 AND name IN (SELECT name FROM "
                               "proxies WHERE profile_id = ?1) AND rowid = (SELECT MIN(rowid) FROM temp_proxy_table "
                               "AS same WHERE same.name = temp_proxy_table.name);",
                               *profile_id, "copy existing proxy ids failed: {}");
        !copied) {
        return std::unexpected(copied.error());
    }
    // Deleting the old rows cascades to their selections even with checks deferred, so the
    // selections of proxies that come back are set aside and restored.
    if (auto kept = exec_step(connection,
                              "CREATE TEMP TABLE temp_kept_selections AS SELECT * FROM selections WHERE proxy_id IN "
                              "(SELECT id FROM temp_proxy_table WHERE id IS NOT NULL)",
                              "keep proxy selections failed: {}");
        !kept) {
        return std::unexpected(kept.error());
    }
    // Runs only after the ids and selections have been set aside, since both are read from the
    // rows removed here.
    if (auto deleted = run_step(connection, "DELETE FROM proxies WHERE profile_id = ?1", *profile_id,
                                "delete old proxies failed: {}");
        !deleted) {
        return std::unexpected(deleted.error());
    }
    // SELECT * fits because the temporary table has the same columns in the same order. Rows whose
    // id is still NULL get a new one from the primary key, and dropping the table lets the next
    // import on this connection create it again.
    if (auto replaced =
            exec_step(connection, "INSERT INTO proxies SELECT * FROM temp_proxy_table; DROP TABLE temp_proxy_table;",
                      "replace proxies failed: {}");
        !replaced) {
        return std::unexpected(replaced.error());
    }
    // Comes after the insert, when the proxies these rows point to exist again. The selections
    // return with their own ids as well, since whole rows were copied.
    if (auto restored = exec_step(connection,
                                  "INSERT INTO selections SELECT * FROM temp_kept_selections; "
                                  "DROP TABLE temp_kept_selections;",
                                  "restore proxy selections failed: {}");
        !restored) {
        return std::unexpected(restored.error());
    }
    return profile_id;
}

// Runs update_db_in_transaction in a transaction of its own. SQLite does not nest BEGIN, so a
// caller that already holds a transaction must call that method directly.
common::Result<std::int64_t> ProxyFetcher::parse_config_update_db(sqlite::Connection& connection,
                                                                  const ProxyFetcher& fetcher,
                                                                  std::string_view profile_text) {
    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction) return common::fail(fmt::format("start transaction failed: {}", transaction.error().message));
    auto profile_id = update_db_in_transaction(connection, fetcher, profile_text);
    // Returning here destroys the transaction, which undoes the profile row, the proxies and the
    // temporary tables together.
    if (!profile_id) return profile_id;
    // Deferred foreign key checks happen now, so a broken reference shows up as a failed commit.
    if (auto committed = transaction->commit(); !committed) {
        return common::fail(fmt::format("commit config update failed: {}", committed.error().message));
    }
    return profile_id;
}

}  // namespace vpn_config::configuration::proxy
