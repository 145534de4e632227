/*
 * Keeps two tables in step: fake address to entry, split into shards with a lock each, and name
 * plus real address to fake. An insert holds insert_mutex_ throughout and takes the shard's lock
 * only to swap the entry. Lookups by fake need just that shard's shared lock, while live_fake_for
 * takes insert_mutex_ and so never sees a half-done insert.
 */
#include "fake_dns/pool/mapping.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace fake_dns {

FakeDnsMap::FakeDnsMap() : seed_(std::random_device{}()) {
    for (auto& shard : shards_) {
        // A default-built table would hash with seed 0, so each is replaced before the first
        // insert.
        shard.entries = decltype(shard.entries)(0, SeededHash{seed_});
    }
}

std::size_t FakeDnsMap::SeededHash::operator()(const dns::IpAddress& address) const noexcept {
    // Mix the seed in after the byte hash so bucket placement differs per table.
    std::size_t h = std::hash<dns::IpAddress>{}(address) ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

FakeDnsMap::Shard& FakeDnsMap::shard_for(const dns::IpAddress& fake) const {
    // A seed different from the tables' own keeps the choice of shard from also deciding the
    // bucket inside it.
    return shards_[SeededHash{seed_ * 31 + 7}(fake) % kShards];
}

std::string FakeDnsMap::reverse_key(std::string_view domain, const std::optional<dns::IpAddress>& real, bool ipv6) {
    // The fake's family, the real address as its raw bytes after their count, then the domain.
    std::string key(1, ipv6 ? '6' : '4');
    if (!real) {
        key += '\0';
    } else if (real->is_v4()) {
        key += '\4';
        key.append(reinterpret_cast<const char*>(real->v4().data()), real->v4().size());
    } else {
        key += '\x10';
        key.append(reinterpret_cast<const char*>(real->v6().data()), real->v6().size());
    }
    key += domain;
    return key;
}

void FakeDnsMap::insert_with_real_ip_and_ttl(std::string_view domain, dns::IpAddress fake,
                                             std::optional<dns::IpAddress> real, std::uint32_t /*ttl*/) {
    // Entries are never changed once built, only swapped whole, so a reader sees either the old
    // one or the new one.
    auto entry = std::make_shared<const Entry>(Entry{std::make_shared<const std::string>(domain), real});
    std::lock_guard insert_lock(insert_mutex_);
    std::shared_ptr<const Entry> replaced;
    {
        Shard& shard = shard_for(fake);
        std::unique_lock lock(shard.mutex);
        auto& slot = shard.entries[fake];
        replaced = std::exchange(slot, entry);
    }
    if (replaced) {
        auto old = reverse_.find(reverse_key(*replaced->domain, replaced->real, fake.is_v6()));
        // The key may already belong to a newer fake. If fakes 1 and 2 were stored in turn for the
        // same key, reusing fake 1 must not remove the link to fake 2.
        if (old != reverse_.end() && old->second == fake) reverse_.erase(old);
    }
    reverse_[reverse_key(domain, real, fake.is_v6())] = fake;
}

void FakeDnsMap::insert_with_real_ip(std::string_view domain, dns::IpAddress fake, std::optional<dns::IpAddress> real) {
    insert_with_real_ip_and_ttl(domain, fake, real, 0);
}

void FakeDnsMap::insert(std::string_view domain, dns::IpAddress fake) {
    insert_with_real_ip_and_ttl(domain, fake, std::nullopt, 0);
}

// The shared pointer keeps the name alive even if the entry is replaced after the lock is
// released. An unknown fake gives null.
std::shared_ptr<const std::string> FakeDnsMap::domain_for(const dns::IpAddress& fake) const {
    const Shard& shard = shard_for(fake);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(fake);
    if (it == shard.entries.end()) return nullptr;
    return it->second->domain;
}

std::optional<dns::IpAddress> FakeDnsMap::real_ip_for(const dns::IpAddress& fake) const {
    const Shard& shard = shard_for(fake);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(fake);
    if (it == shard.entries.end()) return std::nullopt;
    // Empty here means a known fake without a real address, which callers cannot tell from an
    // unknown fake.
    return it->second->real;
}

std::optional<dns::IpAddress> FakeDnsMap::live_fake_for(std::string_view domain,
                                                        const std::optional<dns::IpAddress>& real, bool ipv6) const {
    std::lock_guard insert_lock(insert_mutex_);
    auto it = reverse_.find(reverse_key(domain, real, ipv6));
    if (it == reverse_.end()) return std::nullopt;
    return it->second;
}

std::vector<FakeDnsSnapshotItem> FakeDnsMap::snapshot() const {
    std::vector<FakeDnsSnapshotItem> items;
    for (const auto& shard : shards_) {
        // Shards are locked one after another, so inserts running meanwhile may show up in part.
        std::shared_lock lock(shard.mutex);
        for (const auto& [fake, entry] : shard.entries) {
            items.push_back({entry->domain, fake, entry->real});
        }
    }
    // Shard and bucket order depend on the random seed, so only sorting makes the result
    // repeatable.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.fake < b.fake; });
    return items;
}

}  // namespace fake_dns
