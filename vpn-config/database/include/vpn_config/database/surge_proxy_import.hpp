#pragma once
// The "[Proxy]" section of a Surge profile: parsing its proxy lines and storing them as the
// proxies of one profile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "vpn_config/records/records.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config::configuration::proxy {

// One proxy line that fits the supported patterns; optional fields are stored as NULL.
struct SurgeProxy {
    std::string name;
    ProxyProtocol protocol = ProxyProtocol::Direct;
    std::string host;
    std::uint16_t port = 0;
    std::string password;
    std::optional<std::string> sni;
    std::optional<bool> skip_cert_verify;
    std::optional<bool> obfs;
    std::optional<std::string> obfs_host;
    std::optional<bool> tfo;
    std::optional<bool> udp_relay;
    std::optional<std::int64_t> encrypt_method;
    std::optional<std::string> hysteria2_obfs;
    std::optional<std::string> hysteria2_obfs_password;
    std::optional<std::string> hysteria2_pin_sha256;

    bool operator==(const SurgeProxy&) const = default;
};

// The proxies of the "Proxy" section (as section_lines finds it: up to the next header, blank
// and comment lines skipped), in line order; lines that do not fit are skipped.
std::vector<SurgeProxy> parse_surge_proxies(std::string_view profile_text);

// Names the profile a text belongs to: an existing one (re-import) or a new one.
struct ProxyFetcher {
    struct Existing {
        std::int64_t profile_id = 0;
    };
    struct New {
        std::string name;
        std::string subscribe_url;  // empty for a local configuration
    };
    std::variant<Existing, New> profile;

    static ProxyFetcher existing(std::int64_t profile_id) { return {Existing{profile_id}}; }
    static ProxyFetcher new_profile(std::string name, std::string subscribe_url) {
        return {New{std::move(name), std::move(subscribe_url)}};
    }

    // Writes the profile row and replaces the profile's proxies with those of the text, in
    // one transaction of its own (none may be open on `connection`). Returns the profile id.
    // Proxies that keep their name keep their id and the selections that use them.
    static common::Result<std::int64_t> parse_config_update_db(sqlite::Connection& connection,
                                                               const ProxyFetcher& fetcher,
                                                               std::string_view profile_text);

    // The same work inside a transaction the caller has opened and will commit or roll back
    // (for a re-import that also replaces the rules in the same transaction).
    static common::Result<std::int64_t> update_db_in_transaction(sqlite::Connection& connection,
                                                                 const ProxyFetcher& fetcher,
                                                                 std::string_view profile_text);
};

}  // namespace vpn_config::configuration::proxy
