// The c-ares resolver against real peers on loopback: dnsmasq with fixed answers, and UDP
// sockets that never answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dns/resolver/cares_resolver.hpp"
#include "dns/message/message.hpp"
#include "runtime/channel.hpp"
#include "dns_test_support.hpp"

namespace {

using common::IoErrorKind;
using dns_test::block_on;
using dns_test::Dnsmasq;
using dns_test::SilentServer;

// both.test has one address per family, so a complete lookup yields two results. Nothing after the
// last slash of /missing.test/ makes that name nonexistent.
const std::vector<std::string> kRecords = {"/both.test/192.0.2.10", "/both.test/2001:db8::10",
                                           "/v4only.test/192.0.2.20", "/missing.test/"};

struct Outcome {
    std::vector<std::string> addresses;  // "ip:port" in arrival order
    std::vector<common::IoError> errors;
    // Tells a closed channel from one that is merely empty: if the resolver kept its sender, a
    // reader would wait for more items.
    bool sender_released = false;
};

// Runs the lookup to its end and only then drains the channel. That relies on the channel being
// unbounded, since nobody reads while the resolver sends.
Outcome resolve(dns::Resolver& resolver, const std::string& host, std::uint16_t port) {
    auto [sender, receiver] = runtime::unbounded<dns::ResolveItem>();
    // The sender is moved so that none stays here; one kept in this function would hold the
    // channel open and sender_released would stay false.
    block_on(resolver.resolve(host, port, std::move(sender)));
    Outcome out;
    auto item = receiver.try_recv();
    for (; item; item = receiver.try_recv()) {
        if (*item) {
            out.addresses.push_back((*item)->to_string());
        } else {
            out.errors.push_back(item->error());
        }
    }
    // The item that ended the loop holds the channel's error, which is why it is declared outside
    // the loop.
    out.sender_released = item.error() == runtime::ChannelError::SendClosed;
    return out;
}

std::vector<std::uint8_t> query_bytes(const std::string& name, std::uint16_t type, std::uint16_t id) {
    dns::Message query;
    query.id = id;
    query.recursion_desired = true;
    dns::Name wire_name;
    // For both.test the first dot is at 4, giving "both"; start becomes 5, no further dot is
    // found, so dot is 9 and gives "test". Start is then 10, past the size of 9, and the loop
    // ends. A trailing dot would add an empty label.
    for (std::size_t start = 0; start <= name.size();) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        wire_name.labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    query.questions.push_back({wire_name, type, dns::kClassIn});
    // The result is dereferenced unchecked, so callers must pass names that write_message accepts.
    return *dns::write_message(query);
}

class CaresResolverTest : public testing::Test {
protected:
    void SetUp() override {
        auto started = Dnsmasq::start(kRecords);
        ASSERT_TRUE(started) << started.error().what();
        dnsmasq_.emplace(std::move(*started));
    }
    // Empty until SetUp has run. A fatal failure there keeps the test body from running, so the
    // bodies may dereference it without a check.
    std::optional<Dnsmasq> dnsmasq_;
};

TEST_F(CaresResolverTest, StreamsBothFamiliesWithThePort) {
    dns::CaresResolver resolver({dnsmasq_->server()});
    auto out = resolve(resolver, "both.test", 443);
    // The families may arrive in either order. Sorting puts the IPv4 text first, because '1' comes
    // before '[' in ASCII.
    std::sort(out.addresses.begin(), out.addresses.end());
    EXPECT_EQ(out.addresses, (std::vector<std::string>{"192.0.2.10:443", "[2001:db8::10]:443"}));
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(out.sender_released);
}

// Whether the lookup fails on its input, for want of a channel or by the server's answer, the
// reader gets a single error and then a closed channel.
TEST_F(CaresResolverTest, ReportsExactlyOneErrorWhenNothingIsFound) {
    struct Case {
        const char* what;
        std::vector<std::string> servers;
        // A std::string because the NUL case needs all 10 bytes; a C string would be cut to
        // "both".
        std::string host;
        IoErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"missing name", {dnsmasq_->server()}, "missing.test", IoErrorKind::NotFound,
         "c-ares status 4: Domain name not found"},
        {"no servers", {}, "both.test", IoErrorKind::NotConnected, "no available c-ares channel"},
        {"blank servers only", {" ", ""}, "both.test", IoErrorKind::NotConnected, "no available c-ares channel"},
        {"interior NUL", {dnsmasq_->server()}, std::string("both\0.test", 10), IoErrorKind::InvalidInput,
         "domain contains interior NUL: " + std::string("both\0.test", 10)},
    };
    for (const auto& c : cases) {
        dns::CaresResolver resolver(c.servers);
        auto out = resolve(resolver, c.host, 80);
        EXPECT_TRUE(out.addresses.empty()) << c.what;
        ASSERT_EQ(out.errors.size(), 1u) << c.what;
        EXPECT_EQ(out.errors[0].kind(), c.kind) << c.what;
        EXPECT_EQ(out.errors[0].to_string(), c.text) << c.what;
        EXPECT_TRUE(out.sender_released) << c.what;
    }
}

// With a single server c-ares gives up before the resolver's own deadline, so its status reaches
// the caller.
TEST(CaresResolverSilent, OneSilentServerEndsWithTheUpstreamTimeOut) {
    SilentServer silent;
    dns::CaresResolver resolver({silent.server()});
    auto out = resolve(resolver, "both.test", 80);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(out.errors[0].to_string(), "c-ares status 12: Timeout while contacting DNS servers");
}

TEST(CaresResolverSilent, SilentServersThatOutlastTheDeadlineGiveTheDeadlineError) {
    // c-ares alone would keep trying two dead servers for longer than 5 s.
    SilentServer first;
    SilentServer second;
    dns::CaresResolver resolver({first.server(), second.server()});
    auto out = resolve(resolver, "both.test", 80);
    EXPECT_TRUE(out.addresses.empty());
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].kind(), IoErrorKind::TimedOut);
    // The kind is the same as for a c-ares timeout; only the text shows that the resolver's
    // deadline ended the lookup.
    EXPECT_EQ(out.errors[0].to_string(), "c-ares resolve deadline exceeded");
    EXPECT_TRUE(out.sender_released);
}

// The lookup is already waiting when the servers change. It must be carried over to the new ones
// and deliver a full result, with no error left from the old channel.
TEST_F(CaresResolverTest, ALookupOnASilentServerMovesToTheNewServers) {
    SilentServer silent;
    dns::CaresResolver resolver({silent.server()});
    // Declared after the server and the resolver it refers to: locals are destroyed in reverse
    // order, so the thread is joined before either goes away.
    std::jthread switcher([&] {
        // Switch only once the lookup is really waiting on the silent server.
        if (silent.wait_for_query(10)) resolver.update_dns_servers({dnsmasq_->server()});
    });
    auto out = resolve(resolver, "both.test", 8443);
    std::sort(out.addresses.begin(), out.addresses.end());
    EXPECT_EQ(out.addresses, (std::vector<std::string>{"192.0.2.10:8443", "[2001:db8::10]:8443"}));
    EXPECT_TRUE(out.errors.empty());
    // One installed update takes the count from 0 to 1; had no query reached the silent server
    // within 10 s, it would still be 0.
    EXPECT_EQ(resolver.generation(), 1u);
}

TEST_F(CaresResolverTest, RawQueriesGoUpstreamUnchanged) {
    dns::CaresResolver resolver({dnsmasq_->server()});
    auto reply = block_on(resolver.query_raw(query_bytes("both.test", dns::kTypeA, 0x4242)));
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto parsed = dns::parse_message(*reply);
    ASSERT_TRUE(parsed) << parsed.error().what();
    EXPECT_TRUE(parsed->response);
    ASSERT_EQ(parsed->answers.size(), 1u);
    // The data of an A record is the four address bytes, here 192.0.2.10.
    EXPECT_EQ(parsed->answers[0].data, (std::vector<std::uint8_t>{192, 0, 2, 10}));

    struct Case {
        const char* what;
        std::vector<std::string> servers;
        std::vector<std::uint8_t> query;
        IoErrorKind kind;
        const char* text;
    };
    // A DNS header takes 12 bytes, so 11 is the largest size that counts as too short.
    const Case cases[] = {
        {"11 bytes", {dnsmasq_->server()}, std::vector<std::uint8_t>(11, 0), IoErrorKind::InvalidInput,
         "dns query shorter than header"},
        {"no servers", {}, query_bytes("both.test", dns::kTypeA, 1), IoErrorKind::NotConnected,
         "no available c-ares channel"},
    };
    for (const auto& c : cases) {
        dns::CaresResolver failing(c.servers);
        auto failed = block_on(failing.query_raw(c.query));
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error().kind(), c.kind) << c.what;
        EXPECT_EQ(failed.error().to_string(), c.text) << c.what;
    }
}

TEST(CaresResolverCache, AnswersRepeatedLookupsWithoutTheServer) {
    // dnsmasq gives its fixed answers a TTL of 0 by default, which the cache doesn't keep; 60 s
    // outlasts the test.
    auto dnsmasq = Dnsmasq::start(kRecords, "127.0.0.1", std::nullopt, {"--local-ttl=60"});
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().what();
    dns::CaresResolver resolver({dnsmasq->server()});
    auto first = resolve(resolver, "both.test", 80);
    ASSERT_EQ(first.addresses.size(), 2u);
    // With the server stopped, the next lookup can succeed only from the cache. It changes letter
    // case and port, which shows that names match regardless of case and that the port comes from
    // each call.
    dnsmasq->process.stop();
    auto again = resolve(resolver, "BOTH.test", 81);
    std::sort(again.addresses.begin(), again.addresses.end());
    EXPECT_EQ(again.addresses, (std::vector<std::string>{"192.0.2.10:81", "[2001:db8::10]:81"}));
    EXPECT_TRUE(again.errors.empty());
}

// The generation counts installed configurations, so a value that stays the same shows that a
// change was refused or not needed.
TEST_F(CaresResolverTest, ConfigurationChangesInstallOnlyWhatCanBeBuilt) {
    dns::CaresResolver resolver({dnsmasq_->server()});
    EXPECT_EQ(resolver.current_dns_servers(), std::vector<std::string>{dnsmasq_->server()});

    // Every entry unusable: nothing changes, the old servers still answer.
    resolver.update_dns_servers({std::string("192.0.2.1\0", 10), std::string("\0", 1)});
    EXPECT_EQ(resolver.generation(), 0u);
    EXPECT_EQ(resolver.current_dns_servers(), std::vector<std::string>{dnsmasq_->server()});
    // Looks a name up as well, because the reported list alone wouldn't show that the old channel
    // still works.
    EXPECT_EQ(resolve(resolver, "both.test", 80).addresses.size(), 2u);

    // A server text c-ares refuses is not installed either.
    resolver.update_dns_servers({"not an address"});
    EXPECT_EQ(resolver.generation(), 0u);

    // The same list again still rebuilds.
    resolver.update_dns_servers({" " + dnsmasq_->server() + " ", ""});
    EXPECT_EQ(resolver.generation(), 1u);
    EXPECT_EQ(resolver.current_dns_servers(), std::vector<std::string>{dnsmasq_->server()});

    // An interface change rebuilds only when the trimmed name differs.
    struct Step {
        std::optional<std::string> name;
        std::optional<std::string> expected;
        // Counted from the start of the test; the list update above has already made it 1.
        std::uint64_t generation;
    };
    // " lo " trims to lo and differs from no name, giving 2, and the next two trim to the same lo.
    // Clearing the name gives 3, and a blank one is no change from that. Setting lo and then an
    // empty name gives 4 and 5.
    const Step steps[] = {
        {" lo ", "lo", 2}, {"lo", "lo", 2}, {"  lo", "lo", 2}, {std::nullopt, std::nullopt, 3}, {" ", std::nullopt, 3},
        {"lo", "lo", 4},   {"", std::nullopt, 5},
    };
    for (const auto& step : steps) {
        resolver.set_preferred_interface(step.name);
        EXPECT_EQ(resolver.preferred_interface(), step.expected);
        EXPECT_EQ(resolver.generation(), step.generation);
    }
    // Bound to lo, whose only addresses are loopback ones: the device binding alone serves.
    resolver.set_preferred_interface("lo");
    EXPECT_EQ(resolve(resolver, "both.test", 80).addresses.size(), 2u);

    // An empty list is installed: no channel any more.
    resolver.update_dns_servers({});
    // Unlike a list whose entries are all unusable, an empty list is taken as a real request and
    // replaces the old servers.
    EXPECT_TRUE(resolver.current_dns_servers().empty());
    EXPECT_EQ(resolve(resolver, "both.test", 80).errors.at(0).kind(), IoErrorKind::NotConnected);

    EXPECT_TRUE(dns::CaresResolver().current_dns_servers().empty());
}

TEST(EngineDefaultServers, ComeFromTheEnvironmentWhenSet) {
    // The final 1 overwrites a value inherited from the environment. Parts are split at commas and
    // trimmed, and the empty one between the two commas is dropped.
    ASSERT_EQ(setenv("VPN_STACK_DNS_SERVERS", " 127.0.0.1:5300 ,, [::1]:5300", 1), 0);
    EXPECT_EQ(dns::engine_default_dns_servers(), (std::vector<std::string>{"127.0.0.1:5300", "[::1]:5300"}));
}

}  // namespace
