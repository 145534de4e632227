// The "tun-udp" thread behind a real TUN device: a client namespace whose tun0 feeds the
// packet dispatcher, the thread in the "engine" namespace with its upstream over veth, and a
// UDP reply server and dnsmasq in the "server" namespace. The client uses the kernel's own
// sockets, dig and its error reports.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/owned_fd.hpp"
#include "dns/resolver/cares_resolver.hpp"
#include "dns_test_support.hpp"
#include "net/tun/device_writer.hpp"
#include "packets.hpp"
#include "relay_rig.hpp"
#include "testing_support/process.hpp"
#include "udp_support.hpp"
#include "vpn_stack/engine/tun_udp_thread.hpp"
#include "vpn_stack/routing/routing_start.hpp"

namespace vpn_stack::udp {
namespace {

using net::tun::TunUdpSegment;
using net::tun::relay_testing::RelayRig;
using net::tun::relay_testing::UdpReplyServer;
using runtime::SocketAddr;

constexpr std::array<std::uint8_t, 4> kServer = {203, 0, 113, 1};
const SocketAddr kTunDns = SocketAddr::v4({198, 18, 0, 2}, 53);

std::optional<std::string> unavailable() {
    if (auto why = testing_support::netns_unavailable_reason()) return why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    if (!testing_support::have_program("dnsmasq") || !testing_support::have_program("dig")) {
        return "dnsmasq or dig is not installed";
    }
    return std::nullopt;
}

// The test's TUN descriptor runs in offload mode as the helper's does: every answer, relayed
// reply and ICMP refusal goes down behind a virtio-net header.
constexpr net::tun::TunDeviceMode kDeviceMode = net::tun::TunDeviceMode::Offload;

struct Exchange {
    std::vector<std::uint8_t> reply;
    int error = 0;
};

// From a connected UDP socket in `netns`: sends `request` to `to` and returns what comes back
// (or the receive error number).
Exchange udp_exchange(const testing_support::NetNamespace& netns, const SocketAddr& to,
                      const std::vector<std::uint8_t>& request) {
    Exchange out;
    std::thread([&] {
        auto entered = netns.enter();
        if (!entered) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage s{};
        const auto len = to.to_sockaddr(s);
        ::connect(fd, reinterpret_cast<sockaddr*>(&s), len);
        ::send(fd, request.data(), request.size(), 0);
        std::vector<std::uint8_t> buf(70000);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            out.error = errno;
        } else {
            buf.resize(static_cast<std::size_t>(n));
            out.reply = std::move(buf);
        }
        ::close(fd);
    }).join();
    return out;
}

std::vector<std::uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }

// Unconnected UDP sockets in `netns`: the NAT table's (the resolver's are connected).
std::size_t unconnected_udp_sockets(const testing_support::NetNamespace& netns) {
    std::size_t count = 0;
    std::thread([&] {
        auto entered = netns.enter();
        if (!entered) return;
        std::ifstream table("/proc/thread-self/net/udp");
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote;
            fields >> slot >> local >> remote;
            if (remote == "00000000:0000") ++count;
        }
    }).join();
    return count;
}

std::size_t tun_udp_threads() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tun-udp") ++count;
    }
    return count;
}

class TunUdpDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        threads_before = tun_udp_threads();
        net::tun::relay_testing::RelayOptions options;
        options.mode = kDeviceMode;
        options.workers = 0;
        options.tcp_target = SocketAddr::v4(kServer, 80);
        options.udp_takeover = [this](runtime::Receiver<TunUdpSegment> datagrams, int tun_fd) {
            // Made in the engine namespace, so the resolver's and the thread's sockets are there.
            auto routing = start_routing({RoutingMode::Trojan{"203.0.113.1", 443, "secret", "proxy.test", false}},
                                         std::nullopt);
            ASSERT_TRUE(routing) << routing.error().what();
            auto map = std::make_shared<fake_dns::FakeDnsMap>();
            routing->runtime->attach_fake_dns(map);
            auto context = std::make_shared<const fake_dns::FakeDnsContext>(fake_dns::FakeDnsContext{
                std::make_shared<dns::CaresResolver>(std::vector<std::string>{"203.0.113.1:53"}),
                std::shared_ptr<fake_dns::FakeIpPool>(new fake_dns::FakeIpPool(fake_dns::FakeIpPool::engine_default())),
                map, 600});
            auto spawned = TunUdpThread::spawn({std::move(datagrams), std::make_shared<net::tun::TunFdWriter>(tun_fd, kDeviceMode), false,
                                                routing->runtime, map, TunFakeDns{kTunDns, context}});
            ASSERT_TRUE(spawned) << spawned.error().what();
            thread.emplace(std::move(*spawned));
        };
        auto started = RelayRig::start(std::move(options));
        ASSERT_TRUE(started) << started.error().what();
        rig = std::move(*started);
        ASSERT_TRUE(thread);
        // The server's network is reached through the device.
        auto routed = rig->client().run({"ip", "route", "add", "203.0.113.0/24", "dev", "tun0"});
        ASSERT_TRUE(routed) << routed.error().what();

        std::thread([&] {
            auto entered = rig->uplink().server.enter();
            if (entered) server = std::make_unique<UdpReplyServer>(kServer);
        }).join();
        ASSERT_TRUE(server);
        auto started_dnsmasq = dns_test::Dnsmasq::start({"/name.test/203.0.113.1"}, "203.0.113.1",
                                                        rig->uplink().server.name(), {"--user=root"});
        ASSERT_TRUE(started_dnsmasq) << started_dnsmasq.error().what();
        dnsmasq.emplace(std::move(*started_dnsmasq));
        // Up once it answers the engine's namespace directly.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto dig = testing_support::run_command({"dig", "@203.0.113.1", "name.test", "A", "+short", "+time=1",
                                                     "+tries=1"},
                                                    rig->uplink().engine.name());
            if (dig && dig->output.find("203.0.113.1") != std::string::npos) return;
        }
        FAIL() << "dnsmasq did not answer";
    }

    void TearDown() override {
        thread.reset();
        server.reset();
    }

    // dig through the device at the TUN DNS address: the +short answer lines.
    std::string dig_through_device(const std::string& name) {
        auto dig = testing_support::run_command(
            {"dig", "@198.18.0.2", name, "A", "+short", "+time=5", "+tries=2"}, rig->client().name());
        EXPECT_TRUE(dig) << dig.error().what();
        return dig ? dig->output : "";
    }

    // The engine device's MTU: 1,352 bytes of UDP payload in one packet.
    void set_engine_mtu() {
        auto mtu = rig->client().run({"ip", "link", "set", "dev", "tun0", "mtu", std::to_string(net::tun::kTunMtu)});
        ASSERT_TRUE(mtu) << mtu.error().what();
    }

    // Counts, in the server's namespace, the datagrams that arrive for the reply server
    // ("echoed") and for any other port ("other"), fragments put together.
    void count_server_datagrams() {
        const std::string port = std::to_string(server->address().port);
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"nft", "add", "table", "inet", "strays"},
                 {"nft", "add", "counter", "inet", "strays", "echoed"},
                 {"nft", "add", "counter", "inet", "strays", "other"},
                 {"nft", "add", "chain", "inet", "strays", "in", "{ type filter hook input priority 0 ; }"},
                 {"nft", "add", "rule", "inet", "strays", "in", "udp", "dport", port, "counter", "name", "echoed"},
                 {"nft", "add", "rule", "inet", "strays", "in", "udp", "dport", "!=", port, "counter", "name",
                  "other"}}) {
            auto done = rig->uplink().server.run(command);
            ASSERT_TRUE(done) << done.error().what();
        }
    }

    std::uint64_t server_datagrams(const std::string& counter) {
        auto listed = rig->uplink().server.run({"nft", "list", "counter", "inet", "strays", counter});
        EXPECT_TRUE(listed) << listed.error().what();
        const auto at = listed ? listed->find("packets ") : std::string::npos;
        return at == std::string::npos ? ~std::uint64_t{0} : std::stoull(listed->substr(at + 8));
    }

    std::size_t threads_before = 0;
    std::unique_ptr<RelayRig> rig;
    std::optional<TunUdpThread> thread;
    std::unique_ptr<UdpReplyServer> server;
    std::optional<dns_test::Dnsmasq> dnsmasq;
};

TEST_F(TunUdpDeviceTest, EchoRefusalAndFakeDnsThroughTheDevice) {
    // Plain UDP leaves directly through the NAT table, even though the rules choose a proxy.
    const SocketAddr echo = server->address();
    auto exchanged = udp_exchange(rig->client(), echo, text("size:3000"));
    ASSERT_EQ(exchanged.error, 0) << std::strerror(exchanged.error);
    ASSERT_EQ(exchanged.reply.size(), 3000u);
    EXPECT_EQ(exchanged.reply[2999], static_cast<std::uint8_t>(2999 * 7 + 1));

    // A QUIC Initial on that proxy route is refused: the connected socket sees the ICMP.
    std::vector<std::uint8_t> initial = {0xC3, 0x00, 0x00, 0x00, 0x01, 0x08};
    initial.resize(1200, 0x5A);
    auto refused = udp_exchange(rig->client(), SocketAddr::v4(kServer, 443), initial);
    EXPECT_TRUE(refused.reply.empty());
    EXPECT_EQ(refused.error, ECONNREFUSED) << std::strerror(refused.error);

    // dig gets a fake address, and the same one again.
    const std::string first = dig_through_device("name.test");
    EXPECT_TRUE(first.starts_with("198.18.") || first.starts_with("198.19.")) << first;
    EXPECT_EQ(first.find("203.0.113.1"), std::string::npos) << first;
    EXPECT_EQ(dig_through_device("name.test"), first);

    // A datagram to that fake address reaches the real server behind it.
    const auto fake = dns::IpAddress::parse(first.substr(0, first.find('\n')));
    ASSERT_TRUE(fake) << first;
    auto through_fake = udp_exchange(rig->client(), SocketAddr::v4(fake->v4(), echo.port), text("size:10"));
    ASSERT_EQ(through_fake.error, 0) << std::strerror(through_fake.error);
    EXPECT_EQ(through_fake.reply.size(), 10u);
}

TEST_F(TunUdpDeviceTest, MalformedDatagramsAreDroppedAndTheThreadGoesOn) {
    // Bytes that are no DNS query, to the TUN DNS address.
    for (const auto& junk : {text(""), text("x"), text("definitely not a DNS message"),
                             std::vector<std::uint8_t>{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'}}) {
        std::thread([&] {
            auto entered = rig->client().enter();
            if (!entered) return;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage s{};
            const auto len = kTunDns.to_sockaddr(s);
            ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
            ::close(fd);
        }).join();
    }
    // Broken UDP packets handed straight to the dispatcher: a cut header, a length that lies.
    const std::vector<std::vector<std::uint8_t>> broken = {
        {0x45, 0, 0, 24, 0, 0, 0x40, 0, 64, 17, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2, 0x9c, 0x40, 0, 53},
        {0x45, 0, 0, 30, 0, 0, 0x40, 0, 64, 17, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2,
         0x9c, 0x41, 0, 53, 0xff, 0xff, 0, 0, 'h', 'i'},
    };
    for (const auto& packet : broken) {
        rig->table()->dispatch_ip_packet_inner(zbytes::Bytes::from_vec_with_start(packet, 0));
    }
    const std::string answer = dig_through_device("name.test");
    EXPECT_TRUE(answer.starts_with("198.18.") || answer.starts_with("198.19.")) << answer;
    auto exchanged = udp_exchange(rig->client(), server->address(), text("size:8"));
    EXPECT_EQ(exchanged.reply.size(), 8u) << std::strerror(exchanged.error);
}

TEST_F(TunUdpDeviceTest, ReleasingTheHandleEndsTheThreadAndClosesItsSockets) {
    auto exchanged = udp_exchange(rig->client(), server->address(), text("size:8"));
    ASSERT_EQ(exchanged.reply.size(), 8u) << std::strerror(exchanged.error);
    EXPECT_EQ(tun_udp_threads(), threads_before + 1);
    EXPECT_GE(unconnected_udp_sockets(rig->uplink().engine), 1u);

    thread.reset();  // the dispatcher still holds its sender
    EXPECT_EQ(tun_udp_threads(), threads_before);
    EXPECT_EQ(unconnected_udp_sockets(rig->uplink().engine), 0u);
}

// Datagrams larger than the device's MTU cross it as fragments both ways: the kernel of the
// client cuts them, the engine puts them back together before the NAT table sees them, and
// cuts the echo again for the client's kernel. No fragment's bytes go anywhere as a datagram
// of their own: the server's namespace counts every datagram it receives.
TEST_F(TunUdpDeviceTest, FragmentedDatagramsCrossWholeBothWays) {
    if (!testing_support::have_program("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    ASSERT_NO_FATAL_FAILURE(set_engine_mtu());
    ASSERT_NO_FATAL_FAILURE(count_server_datagrams());

    const std::size_t sizes[] = {1000, 1400, 3000, 8000, 65000};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> datagram = text("echo:");
        datagram.resize(size);
        for (std::size_t i = 5; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(i * 31 + size);
        auto exchanged = udp_exchange(rig->client(), server->address(), datagram);
        ASSERT_EQ(exchanged.error, 0) << std::strerror(exchanged.error);
        EXPECT_EQ(exchanged.reply.size(), size);
        EXPECT_TRUE(exchanged.reply == datagram);
    }
    EXPECT_EQ(server_datagrams("echoed"), std::size(sizes));
    EXPECT_EQ(server_datagrams("other"), 0u);
    // The four datagrams above the MTU came to the engine as fragments.
    EXPECT_EQ(rig->table()->fragment_counters().completed, 4u);
}

// Datagrams written by hand through a raw socket, whose UDP length field disagrees with their
// packet: those a host's stack would drop are dropped before the NAT table and counted,
// whole or in fragments; a shorter field that the checksum bears out ends the datagram there,
// as it does on a host. The server's namespace counts what reached it.
TEST_F(TunUdpDeviceTest, DatagramsWhoseLengthFieldDisagreesAreDroppedAndCounted) {
    if (!testing_support::have_program("nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    ASSERT_NO_FATAL_FAILURE(set_engine_mtu());
    ASSERT_NO_FATAL_FAILURE(count_server_datagrams());
    constexpr std::array<std::uint8_t, 4> kClient = {198, 18, 0, 1};
    constexpr std::uint16_t kClientPort = 40000;
    const SocketAddr echo = server->address();

    // Made in the client's namespace: a raw UDP socket that sends the datagrams as given (the
    // kernel cuts one larger than the MTU into fragments), and the socket the echoes come to.
    common::OwnedFd raw;
    common::OwnedFd replies;
    std::thread([&] {
        auto entered = rig->client().enter();
        ASSERT_TRUE(entered);
        sockaddr_storage s{};
        const auto len = SocketAddr::v4(kClient, kClientPort).to_sockaddr(s);
        raw = common::OwnedFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
        const int fragment = IP_PMTUDISC_DONT;
        ::setsockopt(raw.get(), IPPROTO_IP, IP_MTU_DISCOVER, &fragment, sizeof fragment);
        ASSERT_EQ(::bind(raw.get(), reinterpret_cast<sockaddr*>(&s), len), 0) << std::strerror(errno);
        replies = common::OwnedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        timeval tv{10, 0};
        ::setsockopt(replies.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(::bind(replies.get(), reinterpret_cast<sockaddr*>(&s), len), 0) << std::strerror(errno);
    }).join();
    ASSERT_TRUE(raw.valid() && replies.valid());

    const struct {
        const char* name;
        std::size_t payload;
        // The length field, as bytes more or fewer than the datagram has (0: its own).
        int length_delta;
        // The sender's checksum is for the datagram the length field describes (else for the
        // packet's).
        bool checksum_for_field;
        bool delivered;
    } cases[] = {
        {"a length field 300 bytes long", 200, 300, false, false},
        {"a length field 150 bytes short", 200, -150, false, false},
        {"a length field 150 bytes short, checksum for it", 200, -150, true, true},
        {"the datagram's own length field", 200, 0, false, true},
        {"fragmented, a length field 300 bytes long", 3000, 300, false, false},
        {"fragmented, a length field 1,500 bytes short", 3000, -1500, false, false},
        {"fragmented, a length field 1,500 bytes short, checksum for it", 3000, -1500, true, true},
        {"fragmented, the datagram's own length field", 3000, 0, false, true},
    };
    std::uint64_t dropped = 0;
    std::uint64_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload(c.payload, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
        payload.replace(0, 5, "echo:");
        auto packet = net::tun::relay_testing::udp_packet(kClient, kClientPort, kServer, echo.port, payload);
        const std::size_t whole = 8 + c.payload;
        const auto length = static_cast<std::uint16_t>(static_cast<int>(whole) + c.length_delta);
        net::tun::relay_testing::set_udp_length(packet, length, c.checksum_for_field ? length : whole);
        sockaddr_storage to{};
        const auto to_len = echo.to_sockaddr(to);
        ASSERT_EQ(::sendto(raw.get(), packet.data() + 20, whole, 0, reinterpret_cast<sockaddr*>(&to), to_len),
                  static_cast<ssize_t>(whole))
            << std::strerror(errno);
        if (c.delivered) {
            std::vector<char> reply(70000);
            const ssize_t n = ::recv(replies.get(), reply.data(), reply.size(), 0);
            ASSERT_GE(n, 0) << std::strerror(errno);
            EXPECT_EQ(std::string_view(reply.data(), static_cast<std::size_t>(n)),
                      std::string_view(payload).substr(0, length - 8u));
            ++delivered;
        } else {
            // Dropped by the dispatcher, so nothing comes back: the count shows it was judged.
            ++dropped;
            for (int wait = 0; wait < 1000 && rig->table()->malformed_udp() < dropped; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(rig->table()->malformed_udp(), dropped);
        }
    }
    EXPECT_EQ(server_datagrams("echoed"), delivered);
    EXPECT_EQ(server_datagrams("other"), 0u);
    EXPECT_EQ(rig->table()->fragment_counters().completed, 4u);
}

}  // namespace
}  // namespace vpn_stack::udp
