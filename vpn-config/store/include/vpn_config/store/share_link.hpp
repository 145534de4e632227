#pragma once
// Share links: one proxy server in one URL ("ss://", "trojan://", "hysteria2://" or
// "hy2://"). Each parser reads and checks its link and inserts one proxy that belongs to no
// profile, inside a transaction the caller has opened; it returns the new proxy's id. The
// link's fragment and path are not read: the caller names the proxy.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "vpn_config/database/sqlite.hpp"

namespace vpn_config::configuration::proxy {

// "ss://BASE64URL(method:password)@host:port[?plugin=...]"; the port is required.
common::Result<std::int64_t> add_shadowsocks_uri_to_db(sqlite::Connection& connection, std::string_view link,
                                                       std::string_view name);

// "trojan://password@host[:port][?sni=...&allowInsecure=...]"; the port defaults to 443.
common::Result<std::int64_t> add_trojan_uri_to_db(sqlite::Connection& connection, std::string_view link,
                                                  std::string_view name);

// "hysteria2://auth@host[:port][?sni=...&insecure=...&obfs=...]" (also "hy2://"); the
// port defaults to 443.
common::Result<std::int64_t> add_hysteria2_uri_to_db(sqlite::Connection& connection, std::string_view link,
                                                     std::string_view name);

}  // namespace vpn_config::configuration::proxy
