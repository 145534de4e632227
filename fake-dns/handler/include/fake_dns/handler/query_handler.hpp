#pragma once
// Answers the machine's DNS queries in TUN mode: address queries (A, AAAA) get fake
// addresses that map back to the queried name, every other query goes upstream unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "dns/message/message.hpp"
#include "dns/resolver/resolver.hpp"
#include "fake_dns/pool/allocator.hpp"
#include "fake_dns/pool/mapping.hpp"
#include "fake_dns/pool/server.hpp"
#include "runtime/task.hpp"

namespace fake_dns {

struct FakeDnsContext {
    std::shared_ptr<dns::Resolver> resolver;
    std::shared_ptr<FakeIpPool> pool;
    std::shared_ptr<FakeDnsMap> map;
    std::uint32_t ttl = 600;  // of every fake answer record, in seconds
};

// The reply to send back, or nothing when nothing should be sent (bytes that are not a
// DNS message, or a reply that cannot be written). The caller owns the transport.
runtime::Task<std::optional<WireBytes>> handle_fake_dns_query(std::shared_ptr<const FakeDnsContext> context,
                                                              std::vector<std::uint8_t> query);

// The fake answer for an A or AAAA question, given everything the upstream lookup of the
// name delivered. Records the mappings it hands out before returning.
std::optional<WireBytes> answer_address_query(const FakeDnsContext& context, const dns::Message& query,
                                              std::string_view domain, std::span<const dns::ResolveItem> upstream);

// The reply for a query passed upstream: the upstream reply carrying the query's ID, or an
// empty NOERROR answer when the upstream failed.
std::optional<WireBytes> answer_from_raw_reply(const dns::Message& query,
                                               common::IoResult<std::vector<std::uint8_t>> upstream);

}  // namespace fake_dns
