// Fake-DNS answers checked with our own parser: the builders' flags and OPT rules, the
// decision table of address queries, and the raw path, with a scripted upstream.

#include <gtest/gtest.h>

#include "dns_test_support.hpp"
#include "fake_dns/handler/query_handler.hpp"
#include "runtime/channel.hpp"

namespace {

using common::IoError;
using common::IoErrorKind;
using dns::IpAddress;
using dns::ResolveItem;

// The parse result is dereferenced unchecked, so the text must be a valid address literal.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }
// The port is 0 because the handler keeps only the address of each item.
ResolveItem address(const char* text) { return dns::socket_address(ip(text), 0); }
ResolveItem failure(IoErrorKind kind) { return std::unexpected(IoError(kind, "scripted")); }

// An upstream that answers every lookup with the same scripted items.
class ScriptedResolver final : public dns::Resolver {
public:
    std::vector<ResolveItem> items;
    // Unless a test replaces it, a raw query succeeds with an empty reply.
    common::IoResult<std::vector<std::uint8_t>> raw_reply = std::vector<std::uint8_t>{};
    // Both logs let a test check what was asked upstream, and also that nothing was asked.
    std::vector<std::string> resolved_hosts;
    std::vector<std::vector<std::uint8_t>> raw_queries;

    // Queues every item before the task ends, without suspending. The handler relies on this,
    // since it drains the channel once, right after awaiting this task.
    runtime::Task<void> resolve(std::string host, std::uint16_t, dns::ResolveSender results) override {
        resolved_hosts.push_back(host);
        for (const auto& item : items) (void)results.try_send(item);
        co_return;
    }
    runtime::Task<common::IoResult<std::vector<std::uint8_t>>> query_raw(std::vector<std::uint8_t> query) override {
        raw_queries.push_back(query);
        co_return raw_reply;
    }
};

struct Fixture {
    std::shared_ptr<ScriptedResolver> upstream = std::make_shared<ScriptedResolver>();
    // The pool holds atomics and so can be neither copied nor moved. Plain new builds the result
    // of engine_default() in place, which make_shared could not do.
    std::shared_ptr<fake_dns::FakeDnsContext> context = std::make_shared<fake_dns::FakeDnsContext>(
        fake_dns::FakeDnsContext{upstream, std::shared_ptr<fake_dns::FakeIpPool>(
                                               new fake_dns::FakeIpPool(fake_dns::FakeIpPool::engine_default())),
                                 std::make_shared<fake_dns::FakeDnsMap>(), 600});

    // Sends one query through the whole handler and parses the reply. A missing or unreadable
    // reply is recorded as a failure and gives a default message, so the caller's own checks still
    // run.
    dns::Message ask(const std::vector<std::uint8_t>& query) {
        auto reply = dns_test::block_on(fake_dns::handle_fake_dns_query(context, query));
        EXPECT_TRUE(reply);
        if (!reply) return {};
        auto parsed = dns::parse_message(*reply);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(parsed) << parsed.error().what();
        return parsed ? *parsed : dns::Message{};
    }
};

dns::Message query_message(std::vector<std::string> labels, std::uint16_t type, bool rd = true,
                           std::optional<dns::Edns> edns = std::nullopt) {
    dns::Message m;
    // The two bytes of the ID differ, so a swapped or dropped byte shows up in the comparisons.
    m.id = 0xA1B2;
    m.recursion_desired = rd;
    m.questions.push_back({dns::Name{std::move(labels)}, type, dns::kClassIn});
    m.edns = std::move(edns);
    return m;
}

// The message must be writable, as the result is dereferenced without a check.
std::vector<std::uint8_t> wire(const dns::Message& m) { return *dns::write_message(m); }

// Tells the family by the length of the record data: 4 bytes are IPv4, anything else is read as
// IPv6. It therefore suits only replies whose answers are A or AAAA records.
std::vector<std::string> answer_addresses(const dns::Message& reply) {
    std::vector<std::string> out;
    for (const auto& record : reply.answers) {
        if (record.data.size() == 4) {
            out.push_back(IpAddress(dns::Ipv4Bytes{record.data[0], record.data[1], record.data[2], record.data[3]})
                              .to_string());
        } else {
            dns::Ipv6Bytes bytes;
            std::copy(record.data.begin(), record.data.end(), bytes.begin());
            out.push_back(IpAddress(bytes).to_string());
        }
    }
    return out;
}

// Calls the builders directly, without handler, pool or map. Each of the five runs with RD off and
// on and with and without an OPT record, which makes 20 combinations.
TEST(FakeDnsBuilders, SetFlagsSectionsAndOptAsTheAnswerKindRequires) {
    // The DO bit 0x8000 is set here so that the later check for zero flags would catch a record
    // copied whole.
    const dns::Edns edns{1232, 5, 0, 0x8000, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}}};
    struct Case {
        const char* what;
        // All builders share one signature so that a single loop can run them. The FORMERR entry
        // ignores the question, because build_format_error takes none.
        std::function<std::optional<fake_dns::WireBytes>(const dns::Message&, const dns::Question&)> build;
        bool question;
        std::size_t answers;
        bool aa;
        std::uint8_t rcode;
    };
    // Two IPv4 addresses and one IPv6 address give the answer counts 2 and 1 in the table below.
    const std::vector<dns::Ipv4Bytes> v4{{198, 18, 1, 1}, {198, 18, 1, 2}};
    const std::vector<dns::Ipv6Bytes> v6{ip("fd00:fa4e::1").v6()};
    // Only NXDOMAIN sets the authoritative flag, and only FORMERR leaves out the question.
    const Case cases[] = {
        {"A", [&](auto& q, auto& qq) { return fake_dns::build_a_response(q, qq, v4, 600); }, true, 2, false, 0},
        {"AAAA", [&](auto& q, auto& qq) { return fake_dns::build_aaaa_response(q, qq, v6, 600); }, true, 1, false, 0},
        {"NOERROR", [](auto& q, auto& qq) { return fake_dns::build_empty_noerror(q, qq); }, true, 0, false, 0},
        {"NXDOMAIN", [](auto& q, auto& qq) { return fake_dns::build_nxdomain(q, qq); }, true, 0, true, 3},
        {"FORMERR", [](auto& q, auto&) { return fake_dns::build_format_error(q); }, false, 0, false, 1},
    };
    for (const auto& c : cases) {
        for (bool rd : {false, true}) {
            for (bool with_opt : {false, true}) {
                // Mixed upper and lower case makes the name checks fail if a builder changes the
                // letters.
                auto query = query_message({"Mixed", "Case", "test"}, dns::kTypeA, rd,
                                           with_opt ? std::optional(edns) : std::nullopt);
                query.opcode = 0;
                query.authentic_data = query.checking_disabled = true;  // not carried over
                auto bytes = c.build(query, query.questions[0]);
                // Fatal checks guard the dereferences that follow. They stream the case name
                // themselves, since the trace is set up only after them.
                ASSERT_TRUE(bytes) << c.what;
                auto reply = dns::parse_message(*bytes);
                ASSERT_TRUE(reply) << c.what;
                // Names the failing combination, for example "A rd opt".
                SCOPED_TRACE(std::string(c.what) + (rd ? " rd" : " no-rd") + (with_opt ? " opt" : ""));
                EXPECT_EQ(reply->id, 0xA1B2);
                EXPECT_TRUE(reply->response);
                EXPECT_EQ(reply->recursion_desired, rd);
                EXPECT_TRUE(reply->recursion_available);
                EXPECT_EQ(reply->authoritative, c.aa);
                EXPECT_FALSE(reply->truncated || reply->authentic_data || reply->checking_disabled || reply->zero);
                EXPECT_EQ(reply->rcode, c.rcode);
                EXPECT_EQ(reply->questions.size(), c.question ? 1u : 0u);
                if (c.question) {
                    EXPECT_EQ(reply->questions[0], query.questions[0]);
                }
                // This check is fatal, so the loop over the answers does not run on a wrong count.
                ASSERT_EQ(reply->answers.size(), c.answers);
                for (const auto& answer : reply->answers) {
                    EXPECT_EQ(answer.name, query.questions[0].name);  // letters as received
                    EXPECT_EQ(answer.klass, dns::kClassIn);
                    EXPECT_EQ(answer.ttl, 600u);
                }
                EXPECT_TRUE(reply->authorities.empty());
                EXPECT_TRUE(reply->additionals.empty());
                if (with_opt) {
                    ASSERT_TRUE(reply->edns);
                    EXPECT_EQ(reply->edns->udp_payload_size, 1232);
                    EXPECT_EQ(reply->edns->options, edns.options);
                    EXPECT_EQ(reply->edns->flags, 0);  // the DO bit is not carried over
                    EXPECT_EQ(reply->edns->extended_rcode, 0);
                } else {
                    EXPECT_FALSE(reply->edns);
                }
            }
        }
    }
}

// Runs each branch of the address decision through the whole handler and checks the reply, the
// stored mappings and the upstream lookup together.
TEST(FakeDnsAnswers, FollowTheDecisionTable) {
    struct Case {
        const char* what;
        std::uint16_t type;
        std::vector<ResolveItem> upstream;
        std::uint8_t rcode;
        bool aa;
        std::vector<std::string> answers;
        std::vector<std::string> mappings;  // "fake=real" in table order, "-" for no real address
    };
    const Case cases[] = {
        {"distinct addresses of the wanted family, in order",
         dns::kTypeA,
         {address("192.0.2.7"), address("192.0.2.8"), address("192.0.2.7"), address("2001:db8::7")},
         0, false, {"198.18.1.1", "198.18.1.2"}, {"198.18.1.1=192.0.2.7", "198.18.1.2=192.0.2.8"}},
        {"AAAA with IPv6 addresses", dns::kTypeAaaa, {address("192.0.2.7"), address("2001:db8::7")}, 0, false,
         {"fd00:fa4e::1"}, {"fd00:fa4e::1=2001:db8::7"}},
        {"AAAA for an IPv4-only name", dns::kTypeAaaa, {address("192.0.2.7")}, 0, false, {}, {}},
        {"upstream unreachable", dns::kTypeA, {failure(IoErrorKind::NotConnected)}, 0, false, {"198.18.1.1"},
         {"198.18.1.1=-"}},
        {"upstream timed out after a NotFound", dns::kTypeAaaa,
         {failure(IoErrorKind::NotFound), failure(IoErrorKind::TimedOut)}, 0, false, {"fd00:fa4e::1"},
         {"fd00:fa4e::1=-"}},
        {"name does not exist", dns::kTypeA, {failure(IoErrorKind::NotFound)}, 3, true, {}, {}},
        {"no answer at all", dns::kTypeA, {}, 3, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row restarts the numbering, which is why several rows can expect
        // 198.18.1.1.
        Fixture f;
        f.upstream->items = c.upstream;
        auto reply = f.ask(wire(query_message({"Name", "test"}, c.type)));
        EXPECT_EQ(reply.rcode, c.rcode);
        EXPECT_EQ(reply.authoritative, c.aa);
        // Even the negative answers must echo the question.
        ASSERT_EQ(reply.questions.size(), 1u);
        EXPECT_EQ(answer_addresses(reply), c.answers);
        std::vector<std::string> mappings;
        // The snapshot is sorted by fake address, so the mappings can be compared as a list
        // without sorting them here.
        for (const auto& item : f.context->map->snapshot()) {
            // The name is stored with its letters as asked, not in lower case.
            EXPECT_EQ(*item.domain, "Name.test");
            mappings.push_back(item.fake.to_string() + "=" + (item.real ? item.real->to_string() : "-"));
        }
        EXPECT_EQ(mappings, c.mappings);
        // Exactly one lookup is made, with the labels joined by dots.
        EXPECT_EQ(f.upstream->resolved_hosts, std::vector<std::string>{"Name.test"});
    }
}

// The queries share one fixture on purpose, since reuse shows only when the map and the pool
// counter carry over from one query to the next.
TEST(FakeDnsAnswers, ARepeatedQueryReusesItsLiveFakeAddresses) {
    Fixture f;
    f.upstream->items = {address("192.0.2.7")};
    const auto query = wire(query_message({"a", "test"}, dns::kTypeA));
    EXPECT_EQ(answer_addresses(f.ask(query)), std::vector<std::string>{"198.18.1.1"});
    // The second query finds the stored mapping, so the pool does not advance and the next new
    // fake is still 198.18.1.2.
    EXPECT_EQ(answer_addresses(f.ask(query)), std::vector<std::string>{"198.18.1.1"});
    // A new real address, or another name, gets a fresh fake.
    f.upstream->items = {address("192.0.2.7"), address("192.0.2.9")};
    EXPECT_EQ(answer_addresses(f.ask(query)), (std::vector<std::string>{"198.18.1.1", "198.18.1.2"}));
    // Reuse depends on the name as well as the real address, so b.test gets two new fakes for the
    // same two addresses.
    EXPECT_EQ(answer_addresses(f.ask(wire(query_message({"b", "test"}, dns::kTypeA)))),
              (std::vector<std::string>{"198.18.1.3", "198.18.1.4"}));
    // Two names with two real addresses each make four entries, and the repeated queries added
    // none.
    EXPECT_EQ(f.context->map->snapshot().size(), 4u);
}

// Uses MX as the example of a type that is neither A nor AAAA and so skips the pool and the map.
TEST(FakeDnsAnswers, OtherTypesGoUpstreamAndComeBackWithTheQueryId) {
    struct Case {
        const char* what;
        common::IoResult<std::vector<std::uint8_t>> upstream;
        std::optional<std::vector<std::uint8_t>> expected;  // none: an empty NOERROR answer
    };
    // In the first row only the ID changes, from 00 07 to A1 B2. The one-byte reply has no room
    // for an ID and must come back untouched.
    const Case cases[] = {
        {"reply", std::vector<std::uint8_t>{0x00, 0x07, 0x81, 0x80, 9, 9}, std::vector<std::uint8_t>{0xA1, 0xB2, 0x81, 0x80, 9, 9}},
        {"one-byte reply", std::vector<std::uint8_t>{0x07}, std::vector<std::uint8_t>{0x07}},
        {"upstream failed", std::unexpected(IoError(IoErrorKind::TimedOut, "x")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.upstream->raw_reply = c.upstream;
        const auto query = wire(query_message({"mail", "test"}, dns::kTypeMx));
        auto reply = dns_test::block_on(fake_dns::handle_fake_dns_query(f.context, query));
        ASSERT_TRUE(reply);
        // The count is checked fatally before the first logged query is read.
        ASSERT_EQ(f.upstream->raw_queries.size(), 1u);
        EXPECT_EQ(f.upstream->raw_queries[0], query);  // exactly as received
        if (c.expected) {
            // The bytes are compared without parsing, because these scripted replies are not
            // complete DNS messages.
            EXPECT_EQ(*reply, *c.expected);
        } else {
            auto parsed = dns::parse_message(*reply);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->rcode, 0);
            EXPECT_EQ(parsed->questions.size(), 1u);
            EXPECT_TRUE(parsed->answers.empty());
        }
        // Relayed answers must leave no mapping, whether or not upstream replied.
        EXPECT_TRUE(f.context->map->snapshot().empty());
    }
}

// Covers queries that leave the normal path before a lookup, and one with more questions than the
// handler answers.
TEST(FakeDnsAnswers, MalformedAndUnusualQueries) {
    Fixture f;
    f.upstream->items = {address("192.0.2.7")};

    // Bytes that are not a DNS message get no reply at all.
    EXPECT_FALSE(dns_test::block_on(fake_dns::handle_fake_dns_query(f.context, {1, 2, 3})));

    // A header without a question: FORMERR, ID copied, no question.
    auto header_only = f.ask({0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
    // The first two header bytes, 0x12 and 0x34, are the ID. All four section counts are zero.
    EXPECT_EQ(header_only.id, 0x1234);
    EXPECT_EQ(header_only.rcode, dns::kRcodeFormErr);
    EXPECT_TRUE(header_only.questions.empty());

    // Two questions: only the first is answered and echoed.
    auto two = query_message({"first", "test"}, dns::kTypeA);
    two.questions.push_back({dns::Name{{"second", "test"}}, dns::kTypeA, dns::kClassIn});
    auto reply = f.ask(wire(two));
    ASSERT_EQ(reply.questions.size(), 1u);
    EXPECT_EQ(reply.questions[0].name.to_dotted(), "first.test");
    // The scripted upstream gives one address for any name, so a second answer would mean that the
    // second question had been handled too.
    EXPECT_EQ(reply.answers.size(), 1u);

    // A label that is not UTF-8 has no domain text: FORMERR, nothing looked up or mapped.
    Fixture g;
    // The byte 0xff never occurs in valid UTF-8. The message itself still parses, because the
    // reply is FORMERR rather than none.
    auto bad = g.ask(wire(query_message({"\xff\xfe", "test"}, dns::kTypeA)));
    EXPECT_EQ(bad.rcode, dns::kRcodeFormErr);
    // An empty log shows that the handler stopped before it reached the resolver.
    EXPECT_TRUE(g.upstream->resolved_hosts.empty());
    EXPECT_TRUE(g.context->map->snapshot().empty());
}

}  // namespace
