/*
 * Turns the wire bytes of one DNS query into the bytes of its reply. The coroutine at the end
 * parses the query and branches on the type of its first question. A and AAAA names are resolved
 * upstream, and answer_address_query then replaces the real addresses with fake ones that it
 * records in the context's map. Other types are relayed as raw bytes and get the query's ID back.
 * Both answer functions read the first question unchecked, so the caller must have ruled out an
 * empty question list.
 */
#include "fake_dns/handler/query_handler.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "runtime/channel.hpp"

namespace fake_dns {
namespace {

// Question names become text only when every label is valid UTF-8.
std::optional<std::string> domain_text(const dns::Name& name) {
    for (const auto& label : name.labels) {
        if (!common::is_valid_utf8(label)) return std::nullopt;
    }
    return name.to_dotted();
}

}  // namespace

std::optional<WireBytes> answer_address_query(const FakeDnsContext& context, const dns::Message& query,
                                              std::string_view domain, std::span<const dns::ResolveItem> upstream) {
    const dns::Question& question = query.questions.front();
    const bool ipv6 = question.type == dns::kTypeAaaa;

    std::vector<dns::IpAddress> real;
    bool other_family_seen = false;
    bool upstream_failed = false;
    for (const auto& item : upstream) {
        if (!item) {
            // NotFound alone does not count as a failure, so a list holding nothing else ends in
            // NXDOMAIN, while NotFound followed by TimedOut still yields a fake.
            upstream_failed |= item.error().kind() != common::IoErrorKind::NotFound;
            continue;
        }
        const dns::IpAddress address = dns::ip_address(*item);
        // An address of the other family only proves that the name exists. The linear search drops
        // duplicates but keeps arrival order: 7, 8, 7 becomes 7, 8.
        if (address.is_v6() != ipv6) {
            other_family_seen = true;
        } else if (std::find(real.begin(), real.end(), address) == real.end()) {
            real.push_back(address);
        }
    }

    std::vector<std::optional<dns::IpAddress>> wanted;  // the real address behind each fake
    // The order of the branches is the priority. The other family outranks a failure, because a
    // name that exists must not be denied with NXDOMAIN.
    if (!real.empty()) {
        wanted.assign(real.begin(), real.end());
    } else if (other_family_seen) {
        return build_empty_noerror(query, question);
    } else if (upstream_failed) {
        // A single fake without a real address keeps the name answerable while upstream is
        // failing.
        wanted.push_back(std::nullopt);
    } else {
        return build_nxdomain(query, question);
    }

    std::vector<dns::IpAddress> fakes;
    for (const auto& real_address : wanted) {
        // A live fake for the same name and real address is handed out again, so repeated
        // queries do not wear through the pool and strand the mappings still in use.
        auto fake = context.map->live_fake_for(domain, real_address, ipv6);
        if (!fake) {
            fake = context.pool->allocate(ipv6);
            // The mapping is stored before the reply is built, so a client cannot use a fake that
            // the map does not know yet.
            context.map->insert_with_real_ip_and_ttl(domain, *fake, real_address, context.ttl);
        }
        fakes.push_back(*fake);
    }

    if (ipv6) {
        std::vector<dns::Ipv6Bytes> bytes;
        for (const auto& fake : fakes) bytes.push_back(fake.v6());
        return build_aaaa_response(query, question, bytes, context.ttl);
    }
    std::vector<dns::Ipv4Bytes> bytes;
    for (const auto& fake : fakes) bytes.push_back(fake.v4());
    return build_a_response(query, question, bytes, context.ttl);
}

std::optional<WireBytes> answer_from_raw_reply(const dns::Message& query,
                                               common::IoResult<std::vector<std::uint8_t>> upstream) {
    if (!upstream) return build_empty_noerror(query, query.questions.front());
    WireBytes reply = std::move(*upstream);
    // The ID is the first two bytes, high byte first: 0xA1B2 is written as 0xA1, 0xB2. A shorter
    // reply passes unchanged.
    if (reply.size() >= 2) {
        reply[0] = static_cast<std::uint8_t>(query.id >> 8);
        reply[1] = static_cast<std::uint8_t>(query.id);
    }
    return reply;
}

runtime::Task<std::optional<WireBytes>> handle_fake_dns_query(std::shared_ptr<const FakeDnsContext> context,
                                                              std::vector<std::uint8_t> query_bytes) {
    auto query = dns::parse_message(query_bytes);
    if (!query) co_return std::nullopt;
    if (query->questions.empty()) co_return build_format_error(*query);

    const dns::Question& question = query->questions.front();
    if (question.type != dns::kTypeA && question.type != dns::kTypeAaaa) {
        auto upstream = co_await context->resolver->query_raw(std::move(query_bytes));
        co_return answer_from_raw_reply(*query, std::move(upstream));
    }

    // A name that is not text cannot be looked up or mapped.
    auto domain = domain_text(question.name);
    if (!domain) co_return build_format_error(*query);

    auto [sender, receiver] = runtime::unbounded<dns::ResolveItem>();
    co_await context->resolver->resolve(*domain, 0, std::move(sender));
    std::vector<dns::ResolveItem> upstream;
    // try_recv does not wait, so the queue is drained only after resolve has been awaited.
    for (auto item = receiver.try_recv(); item; item = receiver.try_recv()) upstream.push_back(std::move(*item));
    co_return answer_address_query(*context, *query, *domain, upstream);
}

}  // namespace fake_dns
