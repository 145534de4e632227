// The fake-DNS answers as a real client sees them: dig asks a small UDP server that answers
// with the query handler, whose upstream is the c-ares resolver talking to dnsmasq.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "dns/resolver/cares_resolver.hpp"
#include "dns_test_support.hpp"
#include "fake_dns/handler/query_handler.hpp"

namespace {

using dns::IpAddress;

// Answers every datagram on 127.0.0.1 with handle_fake_dns_query, on a thread of its own.
class FakeDnsUdpServer {
public:
    // Members are built in declaration order, so the socket and the flag exist before the thread
    // starts, although the list does not name them.
    explicit FakeDnsUdpServer(std::shared_ptr<const fake_dns::FakeDnsContext> context)
        : context_(std::move(context)), thread_([this] { serve(); }) {}
    // The flag is set before the wake-up, so the loop sees it once the receive returns. The join
    // must finish before the socket and the context are destroyed, as the thread uses both.
    ~FakeDnsUdpServer() {
        stopping_ = true;
        shutdown(socket_.fd(), SHUT_RDWR);  // wakes the blocked receive
        thread_.join();
    }

    std::uint16_t port() const { return socket_.port(); }

private:
    // Handles one datagram at a time: block_on finishes each query before the next receive, so
    // fakes are allocated in the order the queries arrive.
    void serve() {
        // Large enough for any UDP payload, so no query is cut short.
        std::vector<std::uint8_t> buffer(65535);
        while (!stopping_) {
            sockaddr_storage peer{};
            // recvfrom reads this as the room available and overwrites it with the real length, so
            // it is set again for every datagram.
            socklen_t peer_length = sizeof peer;
            const auto n = recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                    &peer_length);
            // Errors, empty datagrams and the wake-up at shutdown all lead back to the loop
            // condition.
            if (n <= 0) continue;
            auto reply = dns_test::block_on(fake_dns::handle_fake_dns_query(
                context_, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)));
            // Bytes that do not parse get no datagram back.
            if (reply) {
                sendto(socket_.fd(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
            }
        }
    }

    std::shared_ptr<const fake_dns::FakeDnsContext> context_;
    dns_test::LoopbackUdpSocket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: starts once the socket is bound
};

// All rows share one server, pool and map and run in order, so a row can depend on the fakes given
// out before it.
TEST(FakeDnsWithDig, AnswersAsTheClientExpects) {
    if (!testing_support::have_program("dig") || !testing_support::have_program("dnsmasq")) {
        GTEST_SKIP() << "dig or dnsmasq is not installed";
    }
    // v4only.test has no IPv6 address, which leads its AAAA query to the empty NOERROR branch.
    // missing.test is given no address at all.
    auto dnsmasq = dns_test::Dnsmasq::start({"/both.test/192.0.2.10", "/both.test/2001:db8::10",
                                             "/v4only.test/192.0.2.20", "/missing.test/"},
                                            "127.0.0.1", std::nullopt, {"--mx-host=both.test,mail.both.test,10"});
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().what();
    auto context = std::make_shared<fake_dns::FakeDnsContext>(fake_dns::FakeDnsContext{
        std::make_shared<dns::CaresResolver>(std::vector<std::string>{dnsmasq->server()}),
        std::shared_ptr<fake_dns::FakeIpPool>(new fake_dns::FakeIpPool(fake_dns::FakeIpPool::engine_default())),
        std::make_shared<fake_dns::FakeDnsMap>(), 600});
    // Declared after the context and dnsmasq, so it is destroyed first and its thread ends while
    // both still exist.
    FakeDnsUdpServer server(context);

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;      // lines or fragments of dig's output
        std::vector<std::string> not_expected;
    };
    const Case cases[] = {
        {{"both.test", "A"}, {"status: NOERROR", "flags: qr rd ra;", "both.test.\t\t600\tIN\tA\t198.18.1.1"}, {}},
        {{"both.test", "A"}, {"both.test.\t\t600\tIN\tA\t198.18.1.1"}, {"198.18.1.2"}},
        {{"both.test", "AAAA"}, {"both.test.\t\t600\tIN\tAAAA\tfd00:fa4e::1"}, {}},
        {{"Both.TEST", "A"}, {"Both.TEST.\t\t600\tIN\tA\t198.18.1."}, {}},
        {{"v4only.test", "AAAA"}, {"status: NOERROR", "ANSWER: 0", "flags: qr rd ra;"}, {}},
        {{"missing.test", "A"}, {"status: NXDOMAIN", "flags: qr aa rd ra;", "QUERY: 1", ";missing.test.\t\t\tIN\tA"}, {}},
        {{"+norec", "both.test", "A"}, {"flags: qr ra;"}, {}},
        {{"+bufsize=1232", "both.test", "A"}, {"OPT PSEUDOSECTION", "udp: 1232"}, {}},
        {{"+noedns", "both.test", "A"}, {"status: NOERROR"}, {"OPT PSEUDOSECTION"}},
        {{"both.test", "MX"}, {"status: NOERROR", "MX\t10 mail.both.test."}, {"ID mismatch"}},
    };
    for (const auto& c : cases) {
        // A single try means that a retry cannot hide a lost reply, and the time limit keeps a
        // silent server from stalling the test.
        std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(server.port()), "+tries=1", "+time=5"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = testing_support::run_command(argv);
        ASSERT_TRUE(run) << run.error().what();
        const std::string& out = run->output;
        for (const auto& fragment : c.expected) {
            // The type comes last in each row, so the argument before it is the name, even when an
            // option such as +norec comes first.
            EXPECT_NE(out.find(fragment), std::string::npos) << c.args[c.args.size() - 2] << ": " << fragment << "\n" << out;
        }
        for (const auto& fragment : c.not_expected) {
            EXPECT_EQ(out.find(fragment), std::string::npos) << fragment << "\n" << out;
        }
    }

    // The answers' mappings lead back to the names and real addresses.
    const auto& map = *context->map;
    EXPECT_EQ(*map.domain_for(*IpAddress::parse("198.18.1.1")), "both.test");
    // The client saw only the fake address; the real one is found through the map.
    EXPECT_EQ(map.real_ip_for(*IpAddress::parse("198.18.1.1")), IpAddress::parse("192.0.2.10"));
    EXPECT_EQ(map.real_ip_for(*IpAddress::parse("fd00:fa4e::1")), IpAddress::parse("2001:db8::10"));
    // Empty NOERROR and NXDOMAIN replies are returned before any fake is allocated, so these names
    // must not appear.
    for (const auto& item : map.snapshot()) {
        EXPECT_NE(*item.domain, "v4only.test");
        EXPECT_NE(*item.domain, "missing.test");
    }
}

}  // namespace
