#pragma once
// Builders of the fake-DNS service's answers. Every answer starts from the query's reply
// skeleton; each builder returns nothing when the message cannot be written.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dns/message/address.hpp"
#include "dns/message/message.hpp"

namespace fake_dns {

using WireBytes = std::vector<std::uint8_t>;

// ID copied; QR 1, opcode and RD copied, RA 1, every other flag 0; RCODE 0; all sections
// empty. The query's OPT record comes back with its payload size, version and options.
dns::Message reply_from_query(const dns::Message& query);

std::optional<WireBytes> build_a_response(const dns::Message& query, const dns::Question& question,
                                          std::span<const dns::Ipv4Bytes> addresses, std::uint32_t ttl);
std::optional<WireBytes> build_aaaa_response(const dns::Message& query, const dns::Question& question,
                                             std::span<const dns::Ipv6Bytes> addresses, std::uint32_t ttl);
std::optional<WireBytes> build_nxdomain(const dns::Message& query, const dns::Question& question);
std::optional<WireBytes> build_empty_noerror(const dns::Message& query, const dns::Question& question);
std::optional<WireBytes> build_format_error(const dns::Message& query);

}  // namespace fake_dns
