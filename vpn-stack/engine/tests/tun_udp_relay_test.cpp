// What the "tun-udp" thread does with each datagram, seen at the device writer and the NAT
// table: fake-DNS answers, drops inside the engine's own network, fake addresses relayed to
// their real ones, QUIC refused on proxy routes and everything else relayed directly. Peers are
// on loopback: dnsmasq as the upstream resolver and a UDP reply server.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "dns/message/message.hpp"
#include "dns/resolver/cares_resolver.hpp"
#include "dns_test_support.hpp"
#include "runtime/sleep.hpp"
#include "udp_support.hpp"
#include "vpn_stack/engine/tun_udp_thread.hpp"
#include "vpn_stack/routing/routing_start.hpp"

namespace vpn_stack::udp {
namespace {

using net::tun::TunUdpSegment;
using net::tun::relay_testing::RecordingWriter;
using net::tun::relay_testing::UdpReplyServer;
using runtime::SocketAddr;

// The application's end of each datagram built here. The relay should answer it and send ICMP
// refusals to it, so the checks below compare written packets with this address.
constexpr std::array<std::uint8_t, 4> kApplication = {198, 18, 0, 1};
const SocketAddr kTunDns = SocketAddr::v4({198, 18, 0, 2}, 53);
// A fake address the map knows, standing for the reply server on loopback.
const dns::IpAddress kMappedFake = dns::IpAddress::from_v4_number(0xC61201C8u);  // 198.18.1.200

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Splits the name at its dots into labels: "name.test" gives "name" (0 to 4), then "test" (5 to
// 9), and the loop ends at 10. An empty name or a trailing dot would add an empty label. The
// result is dereferenced unchecked, so the name has to be one that write_message accepts.
std::vector<std::uint8_t> a_query(std::uint16_t id, const std::string& name) {
    dns::Message query;
    query.id = id;
    query.recursion_desired = true;
    dns::Name qname;
    for (std::size_t at = 0; at <= name.size();) {
        // Without the min, the last label's missing dot would leave npos here; name.size() ends
        // that label at the end of the name.
        const auto dot = std::min(name.find('.', at), name.size());
        qname.labels.push_back(name.substr(at, dot - at));
        at = dot + 1;
    }
    query.questions.push_back({qname, dns::kTypeA, dns::kClassIn});
    return *dns::write_message(query);
}

// A QUIC Initial's first bytes: long header, version 1.
std::vector<std::uint8_t> quic_initial() {
    std::vector<std::uint8_t> p = {0xC3, 0x00, 0x00, 0x00, 0x01, 0x08};
    p.resize(1200, 0x5A);
    return p;
}

// Builds what the dispatcher would hand over for a datagram the application sent. The id is
// written from the reply's point of view: its source is the peer the application sent to, its
// destination the application. The two port fields keep the direction of sending.
TunUdpSegment datagram(const SocketAddr& to, std::uint16_t application_port, std::vector<std::uint8_t> payload) {
    TunUdpSegment d;
    d.id.source = to;
    d.id.destination = SocketAddr::v4(kApplication, application_port);
    d.source_port = application_port;
    d.destination_port = to.port;
    // The UDP length counts the 8 header bytes too, so "size:5" with 6 bytes gives 14. It has to
    // be taken before the payload is moved away on the next line.
    d.length = static_cast<std::uint16_t>(payload.size() + 8);
    d.payload = zbytes::Bytes::from_vec_with_start(std::move(payload), 0);
    return d;
}

// One IPv4 packet as written into the device.
struct Written {
    std::uint8_t protocol = 0;
    // Both ports stay 0 for packets that are not UDP.
    SocketAddr from;
    SocketAddr to;
    // Type and code mean something only when the protocol is not UDP; parse leaves them 0
    // otherwise.
    std::uint8_t icmp_type = 0;
    std::uint8_t icmp_code = 0;
    std::vector<std::uint8_t> payload;  // of a UDP packet
};

// Reads a packet that starts directly with its IPv4 header. Anything but UDP is taken for ICMP, so
// callers check the protocol before they trust the type and code.
Written parse(const std::vector<std::uint8_t>& p) {
    Written w;
    // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = (p.at(0) & 0x0f) * 4u;
    w.protocol = p.at(9);
    // Ports are in network byte order: the bytes 0x00 0x35 give 53.
    auto port = [&](std::size_t at) { return static_cast<std::uint16_t>((p.at(at) << 8) | p.at(at + 1)); };
    const std::array<std::uint8_t, 4> src = {p[12], p[13], p[14], p[15]};
    const std::array<std::uint8_t, 4> dst = {p[16], p[17], p[18], p[19]};
    if (w.protocol == 17) {
        w.from = SocketAddr::v4(src, port(ihl));
        w.to = SocketAddr::v4(dst, port(ihl + 2));
        // Takes everything after the 8-byte UDP header up to the packet's end; the UDP length
        // field is not consulted.
        w.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(ihl + 8), p.end());
    } else {
        w.from = SocketAddr::v4(src, 0);
        w.to = SocketAddr::v4(dst, 0);
        w.icmp_type = p.at(ihl);
        w.icmp_code = p.at(ihl + 1);
    }
    return w;
}

// Runs this thread's runtime (so reply and answer tasks go on) until the writer holds
// `count` packets; false when they do not come.
bool wait_for_packets(RecordingWriter& writer, std::size_t count) {
    // The writer and the count are coroutine parameters and not captures, so the coroutine does
    // not depend on the lambda object.
    return runtime::testing::block_on([](RecordingWriter& w, std::size_t n) -> runtime::Task<bool> {
        // Gives up after 6000 sleeps of 5 ms, about 30 seconds. The sleep has to be the runtime's:
        // a blocking one would stop the very tasks that write the packets.
        for (int i = 0; i < 6000 && w.packets().size() < n; ++i) {
            co_await runtime::sleep(std::chrono::milliseconds(5));
        }
        // The count is read once more, so a packet that came during the last sleep still counts,
        // as do more packets than asked for.
        co_return w.packets().size() >= n;
    }(writer, count));
}

// Lets this thread's runtime run a few turns.
void run_a_while() {
    runtime::testing::block_on([]() -> runtime::Task<void> {
        // Each yield lets other ready tasks run. It is a number of turns and not a time, so it
        // gives no promise about work that waits on the network.
        for (int i = 0; i < 20; ++i) co_await runtime::yield_now();
    }());
}

class TunUdpRelayTest : public ::testing::Test {
protected:
    // dnsmasq has to be up first, because the resolver in the context is given its address. The
    // map is filled before any relay is made and is shared by the context and every relay of the
    // test.
    void SetUp() override {
        if (!testing_support::have_program("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
        auto started = dns_test::Dnsmasq::start({"/name.test/192.0.2.10"});
        ASSERT_TRUE(started) << started.error().what();
        dnsmasq.emplace(std::move(*started));
        map = std::make_shared<fake_dns::FakeDnsMap>();
        map->insert_with_real_ip("echo.test", kMappedFake, dns::IpAddress::parse("127.0.0.1"));
        context = std::make_shared<const fake_dns::FakeDnsContext>(fake_dns::FakeDnsContext{
            std::make_shared<dns::CaresResolver>(std::vector<std::string>{dnsmasq->server()}),
            std::shared_ptr<fake_dns::FakeIpPool>(new fake_dns::FakeIpPool(fake_dns::FakeIpPool::engine_default())),
            map, 600});
    }

    // A failed start is recorded as a test failure and gives a null runtime, since a function that
    // returns a value cannot use ASSERT.
    static std::shared_ptr<const routing_runtime::RoutingRuntime> routing(RoutingMode mode) {
        auto started = start_routing(mode, std::nullopt);
        EXPECT_TRUE(started) << started.error().what();
        return started ? started->runtime : nullptr;
    }
    // No proxy is started at this address: the route only has to choose a proxy, which is what
    // makes QUIC be refused while other UDP still goes directly.
    static std::shared_ptr<const routing_runtime::RoutingRuntime> proxy_routing() {
        return routing({RoutingMode::Trojan{"127.0.0.1", 443, "secret", "proxy.test", false}});
    }

    // The caller keeps its own pointer to the writer, to look at the packets the relay writes.
    std::unique_ptr<TunUdpRelay> relay(std::shared_ptr<RecordingWriter> writer,
                                       std::shared_ptr<const routing_runtime::RoutingRuntime> routes) {
        return std::make_unique<TunUdpRelay>(std::move(writer), false, std::move(routes), map,
                                             TunFakeDns{kTunDns, context});
    }

    // Optional because it is filled only once SetUp has found the program and started it.
    std::optional<dns_test::Dnsmasq> dnsmasq;
    std::shared_ptr<fake_dns::FakeDnsMap> map;
    std::shared_ptr<const fake_dns::FakeDnsContext> context;
};

// The cases sit on the edges of the test: seven bytes pass where six do not, 0xC0 is enough as a
// first byte, and a version counts when it is not zero, even if only its first byte is set.
TEST(QuicLongHeader, TellsLongHeaderPacketsWithAVersion) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        bool quic;
    };
    const Case cases[] = {
        {"Initial, version 1", {0xC3, 0, 0, 0, 1, 8, 0}, true},
        {"lowest long-header byte", {0xC0, 0xff, 0, 0, 0, 0, 0}, true},
        {"six bytes", {0xC0, 0, 0, 0, 1, 8}, false},
        {"version negotiation (version 0)", {0xC3, 0, 0, 0, 0, 8, 0, 0}, false},
        {"short header", {0x43, 0, 0, 0, 1, 8, 0}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_quic_long_header(c.payload), c.quic) << c.name;
    }
}

// Sends one datagram per case through a relay with a proxy route or a direct one, then judges it
// by two differences: flows added to the NAT table and packets written to the device.
TEST_F(TunUdpRelayTest, EachDatagramIsAnsweredDroppedRefusedOrRelayed) {
    // Relayed checks only that a flow was opened; RelayedWithReply also waits for the peer's reply
    // and checks its addresses and size.
    enum class Outcome { Answered, Dropped, Refused, Relayed, RelayedWithReply };
    struct Case {
        const char* name;
        bool proxy_route;
        // A function and not an address, because the reply server's port is known only once it
        // runs.
        std::function<SocketAddr(const SocketAddr& server)> to;
        std::vector<std::uint8_t> payload;
        Outcome outcome;
    };
    auto fixed = [](SocketAddr a) { return [a](const SocketAddr&) { return a; }; };
    auto server_itself = [](const SocketAddr& s) { return s; };
    // Puts the fake address in place of loopback but keeps the server's port, since the mapping
    // covers the address alone.
    auto mapped_fake = [](const SocketAddr& s) { return SocketAddr::v4(kMappedFake.v4(), s.port); };
    // Order matters: a Relayed case does not wait for a reply, and a late one would upset the
    // packet count of a following case on the same relay. Such cases therefore come last for their
    // relay.
    const std::vector<Case> cases = {
        {"DNS to the TUN DNS address", true, fixed(kTunDns), a_query(7, "name.test"), Outcome::Answered},
        {"engine's own address, not the DNS port", true, fixed(SocketAddr::v4({198, 18, 0, 2}, 5353)),
         bytes("size:4"), Outcome::Dropped},
        {"DNS to another address of the engine's /24", true, fixed(SocketAddr::v4({198, 18, 0, 9}, 53)),
         a_query(8, "name.test"), Outcome::Dropped},
        {"fake address without a mapping", true, fixed(SocketAddr::v4({198, 18, 5, 7}, 9)), bytes("size:4"),
         Outcome::Dropped},
        {"QUIC to an unmapped fake address", false, fixed(SocketAddr::v4({198, 19, 255, 254}, 443)), quic_initial(),
         Outcome::Dropped},
        {"fake address with a real one", true, mapped_fake, bytes("size:5"), Outcome::RelayedWithReply},
        {"plain datagram on a proxy route", true, server_itself, bytes("size:3"), Outcome::RelayedWithReply},
        {"QUIC Initial on a proxy route", true, server_itself, quic_initial(), Outcome::Refused},
        {"QUIC Initial on a direct route", false, server_itself, quic_initial(), Outcome::Relayed},
        {"six bytes starting 0xC0 on a proxy route", true, server_itself, {0xC0, 0, 0, 0, 1, 8}, Outcome::Relayed},
        {"version 0 on a proxy route", true, server_itself, {0xC3, 0, 0, 0, 0, 8, 0, 0}, Outcome::Relayed},
    };

    UdpReplyServer server;
    // The relays, their tasks and the waiting share this one thread, because wait_for_packets runs
    // the runtime of the thread that calls it.
    runtime::testing::on_fresh_thread([&] {
        // One writer per relay, so that packets of one never count for the other.
        auto proxy_writer = std::make_shared<RecordingWriter>();
        auto direct_writer = std::make_shared<RecordingWriter>();
        auto proxy = relay(proxy_writer, proxy_routing());
        auto direct = relay(direct_writer, routing({RoutingMode::Direct{}}));
        // Raised before each use, so the eleven cases send from 40001 to 40011. A port of its own
        // keeps a case from continuing an earlier case's flow, which would leave the flow count
        // unchanged.
        std::uint16_t application_port = 40000;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto& r = c.proxy_route ? *proxy : *direct;
            auto& writer = c.proxy_route ? *proxy_writer : *direct_writer;
            const std::size_t written_before = writer.packets().size();
            const std::size_t flows_before = r.nat()->connection_count();
            const SocketAddr to = c.to(server.address());
            r.handle_packet(datagram(to, ++application_port, c.payload));
            // Read straight after the call, without running the runtime: a flow has to be opened
            // within handle_packet itself.
            const std::size_t new_flows = r.nat()->connection_count() - flows_before;
            switch (c.outcome) {
                case Outcome::Dropped:
                    EXPECT_EQ(new_flows, 0u);
                    EXPECT_EQ(writer.packets().size(), written_before);
                    break;
                case Outcome::Refused: {
                    EXPECT_EQ(new_flows, 0u);
                    // There is no wait here, so the refusal has to be written before handle_packet
                    // returns.
                    ASSERT_EQ(writer.packets().size(), written_before + 1);
                    const auto w = parse(writer.packets().back());
                    EXPECT_EQ(w.protocol, 1);
                    // ICMP type 3 with code 3 is "port unreachable", which a connected UDP socket
                    // reports as ECONNREFUSED.
                    EXPECT_EQ(w.icmp_type, 3);
                    EXPECT_EQ(w.icmp_code, 3);
                    // Compares addresses only, since ICMP has no ports.
                    EXPECT_EQ(w.to.address, SocketAddr::v4(kApplication, 0).address);
                    break;
                }
                case Outcome::Relayed:
                    EXPECT_EQ(new_flows, 1u);
                    break;
                case Outcome::RelayedWithReply: {
                    EXPECT_EQ(new_flows, 1u);
                    ASSERT_TRUE(wait_for_packets(writer, written_before + 1));
                    const auto w = parse(writer.packets().back());
                    // The reply seems to come from where the application sent to.
                    EXPECT_EQ(w.from, to);
                    EXPECT_EQ(w.to, SocketAddr::v4(kApplication, application_port));
                    // The payload is "size:" and a number; skipping 5 characters of "size:3"
                    // leaves 3, the length of reply expected.
                    EXPECT_EQ(w.payload.size(), std::stoul(std::string(c.payload.begin() + 5, c.payload.end())));
                    break;
                }
                case Outcome::Answered: {
                    EXPECT_EQ(new_flows, 0u);
                    ASSERT_TRUE(wait_for_packets(writer, written_before + 1));
                    const auto w = parse(writer.packets().back());
                    EXPECT_EQ(w.from, kTunDns);
                    EXPECT_EQ(w.to, SocketAddr::v4(kApplication, application_port));
                    auto answer = dns::parse_message(w.payload);
                    ASSERT_TRUE(answer) << answer.error().what();
                    // The id of the only query in the table that is answered; another Answered
                    // case would need the same id or a field of its own.
                    EXPECT_EQ(answer->id, 7);
                    ASSERT_EQ(answer->answers.size(), 1u);
                    ASSERT_EQ(answer->answers[0].data.size(), 4u);
                    EXPECT_EQ(answer->answers[0].data[0], 198);
                    EXPECT_EQ(answer->answers[0].data[1] & 0xfe, 18);
                    break;
                }
            }
        }
        // The relayed cases leave their flows open, so they are closed here, on the thread that
        // made them and while both relays still exist.
        proxy->nat()->close_all_sockets();
        direct->nat()->close_all_sockets();
    });
}

TEST_F(TunUdpRelayTest, BytesThatAreNoDnsQueryGetNoAnswer) {
    const std::vector<std::vector<std::uint8_t>> junk = {
        {},
        {0x12},
        bytes("not a dns message at all"),
        // A header claiming one question that is not there.
        {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        // A name whose label runs past the end.
        {0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a', 'b'},
    };
    runtime::testing::on_fresh_thread([&] {
        auto writer = std::make_shared<RecordingWriter>();
        auto r = relay(writer, proxy_routing());
        std::uint16_t port = 41000;
        // The five junk datagrams use ports 41001 to 41005 and the good query 41006, so a written
        // packet's port tells which of them it answers.
        for (const auto& j : junk) r->handle_packet(datagram(kTunDns, ++port, j));
        // A good query after the junk: its answer is the only packet written.
        r->handle_packet(datagram(kTunDns, ++port, a_query(9, "name.test")));
        ASSERT_TRUE(wait_for_packets(*writer, 1));
        // The wait ends at the first packet; these extra turns give a wrongly made second answer
        // the chance to show up.
        run_a_while();
        const auto packets = writer->packets();
        ASSERT_EQ(packets.size(), 1u);
        // port still holds the good query's number, 41006, so this is its answer and not one to
        // the junk.
        EXPECT_EQ(parse(packets[0]).to.port, port);
        // Neither junk nor a real query to the DNS address may open a NAT flow.
        EXPECT_EQ(r->nat()->connection_count(), 0u);
    });
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    // If the directory cannot be opened, the loop does not run and the list stays empty.
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread that ended since its entry was read leaves the name empty, which matches no
        // name looked for.
        std::getline(comm, name);
        names.push_back(name);
    }
    if (dir) ::closedir(dir);
    return names;
}

std::size_t tun_udp_threads() { return static_cast<std::size_t>(std::ranges::count(thread_names(), std::string("tun-udp"))); }

// Only satisfies the need for a writer: the lifetime tests send no datagrams, so nothing has to be
// written.
class NullDevice final : public TunPacketWriter {
public:
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>>) override { return 0; }
};

// Covers both ways for the thread to end, each with the other side still alive: first the handle
// goes while the sender stays, then the sender goes while the handle stays.
TEST(TunUdpThreadLifetime, EndsWhenReleasedOrWhenTheDispatcherIsGone) {
    const std::size_t before = tun_udp_threads();
    {
        // The declaration order is part of the test: locals are destroyed in reverse, so the
        // thread's handle goes before the sender.
        auto [sender, receiver] = runtime::unbounded<TunUdpSegment>();
        auto thread = TunUdpThread::spawn({std::move(receiver), std::make_shared<NullDevice>(), false, {}, {}, {}});
        ASSERT_TRUE(thread) << thread.error().what();
        // Checked without waiting, so the thread has to bear its name by the time spawn returns.
        EXPECT_EQ(tun_udp_threads(), before + 1);
    }  // released while the dispatcher still holds its sender
    // Again no wait: releasing the handle has to join the thread and not merely tell it to stop.
    EXPECT_EQ(tun_udp_threads(), before);

    auto [sender, receiver] = runtime::unbounded<TunUdpSegment>();
    auto thread = TunUdpThread::spawn({std::move(receiver), std::make_shared<NullDevice>(), false, {}, {}, {}});
    ASSERT_TRUE(thread);
    { auto gone = std::move(sender); }
    // The thread ends by itself; the handle only joins it.
    for (int i = 0; i < 2000 && tun_udp_threads() != before; ++i) {
        // Polls for up to 2000 * 5 ms, about 10 seconds, because nothing here joins the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The handle is still held at this point, so the thread can only have ended because its
    // channel closed.
    EXPECT_EQ(tun_udp_threads(), before);
}

// A null writer has to come back as an error from spawn, before there is a thread that would use
// it.
TEST(TunUdpThreadLifetime, NeedsADeviceWriter) {
    auto [sender, receiver] = runtime::unbounded<TunUdpSegment>();
    auto thread = TunUdpThread::spawn({std::move(receiver), nullptr, false, {}, {}, {}});
    ASSERT_FALSE(thread);
}

}  // namespace
}  // namespace vpn_stack::udp
