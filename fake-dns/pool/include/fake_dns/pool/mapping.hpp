#pragma once
// The table from fake address to the domain (and, when known, the real address) it stands
// for. Entries never expire: an entry lives until its fake address is handed out again.
// Safe for any number of threads; lookups of different fake addresses rarely contend.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/message/address.hpp"

namespace fake_dns {

struct FakeDnsSnapshotItem {
    std::shared_ptr<const std::string> domain;
    dns::IpAddress fake;
    std::optional<dns::IpAddress> real;
};

class FakeDnsMap {
public:
    FakeDnsMap();

    // Stores {domain, real} under fake, replacing what fake had. The ttl is not kept.
    void insert_with_real_ip_and_ttl(std::string_view domain, dns::IpAddress fake, std::optional<dns::IpAddress> real,
                                     std::uint32_t ttl);
    void insert_with_real_ip(std::string_view domain, dns::IpAddress fake, std::optional<dns::IpAddress> real);
    void insert(std::string_view domain, dns::IpAddress fake);

    std::shared_ptr<const std::string> domain_for(const dns::IpAddress& fake) const;
    std::optional<dns::IpAddress> real_ip_for(const dns::IpAddress& fake) const;

    // The fake address of the given family that currently stands for exactly this domain
    // and real address, if one does.
    std::optional<dns::IpAddress> live_fake_for(std::string_view domain, const std::optional<dns::IpAddress>& real,
                                                bool ipv6) const;

    // Every entry, IPv4 fakes before IPv6 fakes, each family in address order.
    std::vector<FakeDnsSnapshotItem> snapshot() const;

private:
    struct Entry {
        std::shared_ptr<const std::string> domain;
        std::optional<dns::IpAddress> real;
    };
    struct SeededHash {
        std::size_t seed;
        std::size_t operator()(const dns::IpAddress& address) const noexcept;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<dns::IpAddress, std::shared_ptr<const Entry>, SeededHash> entries;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_for(const dns::IpAddress& fake) const;
    static std::string reverse_key(std::string_view domain, const std::optional<dns::IpAddress>& real, bool ipv6);

    std::size_t seed_;
    mutable std::array<Shard, kShards> shards_;

    // (domain, real address, family) -> fake, for answers that can reuse a live fake.
    // Inserts hold insert_mutex_ so both directions change together; reads of the forward
    // table take only their shard's lock.
    mutable std::mutex insert_mutex_;
    std::unordered_map<std::string, dns::IpAddress> reverse_;
};

}  // namespace fake_dns
