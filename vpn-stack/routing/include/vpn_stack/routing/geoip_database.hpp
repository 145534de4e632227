#pragma once
// One GeoIP country database (MaxMind DB format) held in memory and shared by every rule that
// uses it. libmaxminddb opens only files, so the bytes are handed to it through an anonymous
// memory file; the mapping it makes stays valid after the file descriptor is closed.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <maxminddb.h>

#include "common/error.hpp"

namespace vpn_stack::load_balance {

class GeoIpDatabase {
public:
    // Fails when the bytes are not a MaxMind DB (no metadata, unsupported record size,
    // undecodable metadata) or the memory file cannot be made.
    static common::Result<std::shared_ptr<const GeoIpDatabase>> open(std::span<const std::uint8_t> bytes);

    ~GeoIpDatabase();
    GeoIpDatabase(const GeoIpDatabase&) = delete;
    GeoIpDatabase& operator=(const GeoIpDatabase&) = delete;

    // The ISO code of the address's country record, pointing into the database. None when the
    // lookup fails (an IPv6 address in an IPv4-only database, corrupt data), finds no record,
    // or the record has no country ISO code.
    std::optional<std::string_view> country_code(const sockaddr& address) const;

private:
    GeoIpDatabase() = default;

    MMDB_s db_{};
};

}  // namespace vpn_stack::load_balance
