/*
 * Builds the wire bytes of DNS replies from a parsed query. Each builder starts from
 * reply_from_query, which copies what the reply shares with its query, then adds a question,
 * answers or a response code, and serializes the message through one helper. A message that cannot
 * be serialized comes back as nullopt, so callers have a single failure to check.
 */
#include "fake_dns/pool/server.hpp"

namespace fake_dns {
namespace {

std::optional<WireBytes> written(const dns::Message& reply) {
    auto wire = dns::write_message(reply);
    if (!wire) return std::nullopt;
    return std::move(*wire);
}

// N follows from the span's element type, so one body serves both address families; the caller
// must pass the matching record type. An empty span gives a reply with the question and no
// answers.
template <std::size_t N>
std::optional<WireBytes> address_response(const dns::Message& query, const dns::Question& question,
                                          std::span<const std::array<std::uint8_t, N>> addresses, std::uint16_t type,
                                          std::uint32_t ttl) {
    dns::Message reply = reply_from_query(query);
    reply.questions.push_back(question);
    for (const auto& address : addresses) {
        reply.answers.push_back({question.name, type, dns::kClassIn, ttl, {address.begin(), address.end()}});
    }
    return written(reply);
}

std::optional<WireBytes> question_only(const dns::Message& query, const dns::Question& question,
                                       bool authoritative, std::uint8_t rcode) {
    dns::Message reply = reply_from_query(query);
    reply.questions.push_back(question);
    reply.authoritative = authoritative;
    reply.rcode = rcode;
    return written(reply);
}

}  // namespace

dns::Message reply_from_query(const dns::Message& query) {
    dns::Message reply;
    reply.id = query.id;
    reply.response = true;
    reply.opcode = query.opcode;
    reply.recursion_desired = query.recursion_desired;
    reply.recursion_available = true;
    // A reply carries EDNS only when the query did. Payload size, version and options are echoed;
    // the second and fourth fields are set to 0 instead of copied.
    if (query.edns) {
        reply.edns = dns::Edns{query.edns->udp_payload_size, 0, query.edns->version, 0, query.edns->options};
    }
    return reply;
}

std::optional<WireBytes> build_a_response(const dns::Message& query, const dns::Question& question,
                                          std::span<const dns::Ipv4Bytes> addresses, std::uint32_t ttl) {
    return address_response(query, question, addresses, dns::kTypeA, ttl);
}

std::optional<WireBytes> build_aaaa_response(const dns::Message& query, const dns::Question& question,
                                             std::span<const dns::Ipv6Bytes> addresses, std::uint32_t ttl) {
    return address_response(query, question, addresses, dns::kTypeAaaa, ttl);
}

// Sets the authoritative flag, unlike the empty NOERROR reply below.
std::optional<WireBytes> build_nxdomain(const dns::Message& query, const dns::Question& question) {
    return question_only(query, question, true, dns::kRcodeNxDomain);
}

std::optional<WireBytes> build_empty_noerror(const dns::Message& query, const dns::Question& question) {
    return question_only(query, question, false, dns::kRcodeNoError);
}

// Takes no question, so the reply's question section stays empty.
std::optional<WireBytes> build_format_error(const dns::Message& query) {
    dns::Message reply = reply_from_query(query);
    reply.rcode = dns::kRcodeFormErr;
    return written(reply);
}

}  // namespace fake_dns
