/*
 * Exercises the TUN device in network namespaces with real packets, sockets and the ip tool, so
 * that route changes stay inside them. Where packets matter, a thread runs the device's reader
 * while the main thread causes traffic, then ends the reading through the device and joins the
 * thread. The route tests hold the kernel's table against what the device reports and, for the
 * split routes, what the change journal recorded. Two packet helpers let the ping test play the
 * remote host.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_service/platform/tun_device.hpp"
#include "platform_rig.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform {
namespace {

using testing_support::NetNamespace;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body; in a helper function it would only leave the helper.
#define SKIP_WITHOUT_NAMESPACES()                             \
    if (auto reason = test::skip_reason()) GTEST_SKIP() << *reason

// The Internet checksum: big-endian 16-bit words are added, carries are folded back into the low
// half, and the result is inverted. For example, 0xFFFF + 0x0002 = 0x10001 folds to 0x0002 and
// gives 0xFFFD. The checksum field itself must be zero in the input. 32 bits hold the sum of a
// full 65535-byte packet without overflow.
std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero, so a lone 0x5a adds
    // 0x5a00.
    if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An echo reply for an IPv4 echo request, or empty for any other packet.
std::vector<std::uint8_t> echo_reply(std::span<const std::uint8_t> packet) {
    // 28 bytes are the shortest IPv4 header (20) plus the ICMP header (8). Checking the size first
    // keeps the reads of bytes 0 and 9 within the packet.
    if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_ICMP) return {};
    // The low four bits give the header length in 32-bit words: a first byte of 0x45 means 5 * 4 =
    // 20 bytes, 0x46 means 24.
    const std::size_t header = (packet[0] & 0x0F) * 4u;
    // The size is checked again because options lengthen the header: with 24 bytes of it, the
    // packet needs at least 32. Type 8 is an echo request.
    if (packet.size() < header + 8 || packet[header] != 8) return {};
    std::vector<std::uint8_t> reply(packet.begin(), packet.end());
    // Swaps the source address (bytes 12 to 15) with the destination (16 to 19), so the reply goes
    // back to the sender.
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[10] = reply[11] = 0;
    const auto ip_sum = checksum(reply.data(), header);
    reply[10] = static_cast<std::uint8_t>(ip_sum >> 8);
    reply[11] = static_cast<std::uint8_t>(ip_sum);
    // Type 0 makes it an echo reply. Identifier, sequence number and payload stay as they came,
    // since ping matches replies by them. The ICMP checksum covers everything after the IP header,
    // so it can only be computed after this change.
    reply[header] = 0;
    reply[header + 2] = reply[header + 3] = 0;
    const auto icmp_sum = checksum(reply.data() + header, reply.size() - header);
    reply[header + 2] = static_cast<std::uint8_t>(icmp_sum >> 8);
    reply[header + 3] = static_cast<std::uint8_t>(icmp_sum);
    return reply;
}

class TunDeviceTest : public ::testing::Test {
protected:
    // Each call makes a new journal object over the same path. A test that wants to read back what
    // its device recorded keeps the one it passed to open().
    std::shared_ptr<ChangeJournal> journal() {
        return std::make_shared<ChangeJournal>(scratch.path() / "run" / "system-changes.json");
    }
    // A device opened in a namespace of its own, with the engine's halves taken from it.
    void open_in_namespace(const std::string& name) {
        auto created = NetNamespace::create(name);
        ASSERT_TRUE(created) << created.error().message;
        ns_.emplace(std::move(*created));
        auto entered = ns_->enter();
        ASSERT_TRUE(entered) << entered.error().message;
        inside_.emplace(std::move(*entered));
        auto opened = TunDevice::open(journal());
        ASSERT_TRUE(opened) << opened.error().message;
        device_ = std::move(*opened);
        // The device gives out its reader and writer only once, so the result has to be kept for
        // the whole test.
        auto config = device_->stack_config();
        ASSERT_TRUE(config) << config.error().message;
        config_.emplace(std::move(*config));
    }
    testing_support::TempDir scratch;
    // Released in reverse: the engine's halves, the device, then the namespace.
    std::optional<NetNamespace> ns_;
    // Held for the whole test, because the device and the sockets have to be created inside the
    // namespace.
    std::optional<testing_support::NetnsEntry> inside_;
    std::unique_ptr<TunDevice> device_;
    std::optional<TunStackConfig> config_;
};

TEST_F(TunDeviceTest, OpensAddressedUpWithItsMtuAndGoesAwayWhenReleased) {
    SKIP_WITHOUT_NAMESPACES();
    auto ns = NetNamespace::create("tun-open");
    ASSERT_TRUE(ns) << ns.error().message;
    auto inside = ns->enter();
    ASSERT_TRUE(inside) << inside.error().message;

    auto device = TunDevice::open(journal());
    ASSERT_TRUE(device) << device.error().message;
    const std::string name = (*device)->name();
    EXPECT_EQ((*device)->interface_index(), ::if_nametoindex(name.c_str()));
    auto addr = ns->run({"ip", "-o", "-4", "addr", "show", "dev", name});
    ASSERT_TRUE(addr) << addr.error().message;
    EXPECT_NE(addr->find("inet 198.18.0.1/15"), std::string::npos) << *addr;
    auto link = ns->run({"ip", "-o", "link", "show", "dev", name});
    ASSERT_TRUE(link);
    EXPECT_NE(link->find("mtu 1380"), std::string::npos) << *link;
    // The comma matters: a plain "UP" would also match the LOWER_UP flag.
    EXPECT_NE(link->find(",UP"), std::string::npos) << *link;

    // The engine's reader is blocked waiting for packets when the helper lets the device go:
    // it must return, and the interface must disappear once the engine drops its halves.
    auto config = (*device)->stack_config();
    ASSERT_TRUE(config) << config.error().message;
    // A second request has to fail instead of handing out the same reader and writer twice.
    auto again = (*device)->stack_config();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "TUN device IO has already been consumed");
    // Packets come without a packet-information prefix, which is why echo_reply can take the IP
    // version from byte 0.
    EXPECT_FALSE(config->tun.packet_info);
    EXPECT_EQ(config->tun.writer->mode(), net::tun::TunDeviceMode::Offload);
    ASSERT_EQ(config->tun.readers.size(), 1u);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        (void)config->tun.readers[0]->run([](zbytes::Bytes) { return vpn_stack::TunReadControl::Continue; });
        returned = true;
    });
    // Has to wake the blocked reader even though no packet arrives; otherwise the join below would
    // hang.
    device->reset();
    reader.join();
    EXPECT_TRUE(returned);
    // The reader and the writer each keep the interface alive, so both have to go before the name
    // stops resolving and if_nametoindex returns 0.
    config->tun.readers.clear();
    config->tun.writer.reset();
    EXPECT_EQ(::if_nametoindex(name.c_str()), 0u) << "the device outlived every holder";
}

TEST_F(TunDeviceTest, PingFromTheNamespaceIsReadAndAnsweredThroughTheDevice) {
    SKIP_WITHOUT_NAMESPACES();
    ASSERT_NO_FATAL_FAILURE(open_in_namespace("tun-ping"));

    std::atomic<int> answered{0};
    auto writer = config_->tun.writer;
    std::thread reader([&] {
        (void)config_->tun.readers[0]->run([&](zbytes::Bytes packet) {
            auto reply = echo_reply(packet.as_slice());
            if (!reply.empty()) {
                // An empty packet in a batch is skipped; the others are written.
                const std::span<const std::uint8_t> batch[] = {{}, reply};
                if (writer->write_vectored(batch)) ++answered;
            }
            return vpn_stack::TunReadControl::Continue;
        });
    });
    auto ping = ns_->run({"ping", "-c", "2", "-W", "5", "198.18.7.7"});
    // Stop and join come before the first ASSERT on the ping result: a failing ASSERT returns from
    // the test, and destroying a thread that is still joinable ends the process.
    device_->stop_reading();
    reader.join();
    ASSERT_TRUE(ping) << ping.error().message;
    EXPECT_NE(ping->find("2 received"), std::string::npos) << *ping;
    // Counts successful writes only, so two pings must give exactly two.
    EXPECT_EQ(answered.load(), 2);
}

TEST_F(TunDeviceTest, UdpSentAsOneSegmentedSendArrivesAsSingleDatagrams) {
    // The device takes TCP segmentation offload only, so a UDP send that the kernel would hand
    // over whole to a device that took UDP offload (UDP_SEGMENT) reaches the reader as
    // datagrams within the MTU: the UDP side never meets a super-packet.
    SKIP_WITHOUT_NAMESPACES();
    ASSERT_NO_FATAL_FAILURE(open_in_namespace("tun-udp-gso"));

    // One send of 3 * 1000 bytes. With 28 bytes of headers each datagram is 1028 bytes long and
    // fits the MTU of 1380, so no IP fragmentation gets in the way.
    constexpr std::size_t kSegment = 1000;
    constexpr std::size_t kSegments = 3;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::size_t> datagrams;  // UDP payload lengths
    std::thread reader([&] {
        (void)config_->tun.readers[0]->run([&](zbytes::Bytes packet) {
            const auto p = packet.as_slice();
            // Picks out the datagrams sent below from other traffic on the interface. Bytes 22 and
            // 23 are the UDP destination port behind a 20-byte IP header, high byte first, so 0
            // and 9 mean port 9.
            if (p.size() >= 28 && p[9] == IPPROTO_UDP && p[22] == 0 && p[23] == 9) {
                std::lock_guard lock(mutex);
                datagrams.push_back(p.size() - 28);
                arrived.notify_all();
            }
            return vpn_stack::TunReadControl::Continue;
        });
    });

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int segment = kSegment;
    // Tells the kernel to cut each send on this socket into datagrams of kSegment bytes.
    ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "198.18.7.7", &to.sin_addr);
    const std::vector<std::uint8_t> body(kSegment * kSegments, 0x5a);
    // The return value is the full 3000 bytes, as the splitting happens below the socket call.
    EXPECT_EQ(::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(body.size()))
        << std::strerror(errno);
    ::close(fd);
    {
        std::unique_lock lock(mutex);
        // The result of the wait is not needed: after a timeout the comparison below fails and
        // prints the lengths that did arrive.
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return datagrams.size() >= kSegments; });
    }
    device_->stop_reading();
    reader.join();
    // A packet passed on whole would show up as a single length of 3000. The reader thread is
    // joined by now, so no lock is needed.
    EXPECT_EQ(datagrams, std::vector<std::size_t>(kSegments, kSegment));
}

TEST_F(TunDeviceTest, SplitRoutesAddTwiceAndDeleteTwice) {
    SKIP_WITHOUT_NAMESPACES();
    auto ns = NetNamespace::create("tun-routes");
    ASSERT_TRUE(ns);
    auto inside = ns->enter();
    ASSERT_TRUE(inside);
    auto j = journal();
    auto device = TunDevice::open(j);
    ASSERT_TRUE(device) << device.error().message;
    const std::string name = (*device)->name();
    // No such interface exists in this namespace. The setup succeeds all the same and merely
    // reports the upstream back through scoped_route().
    const DefaultRoute upstream{"up-x", 42, std::nullopt};

    // The second round finds the routes already in place and has to succeed as well.
    for (int round = 0; round < 2; ++round) {
        auto set = (*device)->setup_routes_with_scoped_route(upstream);
        ASSERT_TRUE(set) << set.error().message;
    }
    auto routes = ns->run({"ip", "-4", "route", "show"});
    ASSERT_TRUE(routes);
    EXPECT_NE(routes->find("0.0.0.0/1 dev " + name), std::string::npos) << *routes;
    EXPECT_NE(routes->find("128.0.0.0/1 dev " + name), std::string::npos) << *routes;
    EXPECT_EQ((*device)->scoped_route(), upstream);
    EXPECT_EQ(j->load()->routes, (RouteChange{name, (*device)->interface_index()}));

    for (int round = 0; round < 2; ++round) {
        auto removed = (*device)->restore_routes();
        ASSERT_TRUE(removed) << removed.error().message;
    }
    routes = ns->run({"ip", "-4", "route", "show"});
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->find("/1 dev"), std::string::npos) << *routes;
    EXPECT_EQ((*device)->scoped_route(), std::nullopt);
    EXPECT_EQ(j->load()->routes, std::nullopt);

    // Routes that went away with their device count as removed as well.
    ASSERT_TRUE((*device)->setup_routes());
    ASSERT_TRUE(ns->run({"ip", "link", "delete", name}));
    auto removed = (*device)->restore_routes();
    EXPECT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(j->load()->routes, std::nullopt);
}

TEST_F(TunDeviceTest, DefaultRouteDiscoveryPicksTheBestUsableUplink) {
    SKIP_WITHOUT_NAMESPACES();
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().message;
    auto inside = rig->engine.enter();
    ASSERT_TRUE(inside);
    auto device = TunDevice::open(journal());
    ASSERT_TRUE(device) << device.error().message;
    const std::string tun = (*device)->name();

    // Two defaults: the lower metric wins.
    auto found = (*device)->default_route();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (DefaultRoute{"up-a", ::if_nametoindex("up-a"), "192.0.2.2"}));

    // Better-placed defaults through our TUN and other virtual devices never count; a default
    // without a gateway on an ordinary device does.
    for (const char* name : {"br-lan", "wg7", "docker0", "tap3", "uplink0"}) {
        // All five are veth pairs that differ only in name, so the link type cannot be what sets
        // uplink0 apart from the others.
        ASSERT_TRUE(rig->engine.run({"ip", "link", "add", name, "type", "veth", "peer", "name", std::string(name) + "p"}));
        ASSERT_TRUE(rig->engine.run({"ip", "link", "set", name, "up"}));
    }
    // The metrics let all the defaults exist side by side. The excluded devices hold 1 to 5, so
    // uplink0 with 50 is chosen only if every one of them is passed over.
    const std::pair<std::string, const char*> routes[] = {
        {tun, "1"}, {"br-lan", "2"}, {"wg7", "3"}, {"docker0", "4"}, {"tap3", "5"}, {"uplink0", "50"}};
    for (const auto& [dev, metric] : routes) {
        ASSERT_TRUE(rig->engine.run({"ip", "route", "add", "default", "dev", dev, "metric", metric}));
    }
    found = (*device)->default_route();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (DefaultRoute{"uplink0", ::if_nametoindex("uplink0"), std::nullopt}));
    auto interface = (*device)->default_route_interface();
    ASSERT_TRUE(interface);
    EXPECT_EQ(*interface, std::optional<std::string>("uplink0"));

    // Only our own TUN left as a default: no upstream.
    for (const char* dev : {"br-lan", "wg7", "docker0", "tap3", "uplink0", "up-a", "up-b"}) {
        ASSERT_TRUE(rig->engine.run({"ip", "route", "del", "default", "dev", dev}));
    }
    found = (*device)->default_route();
    ASSERT_TRUE(found);
    // Finding no upstream is a successful call with an empty result, not an error.
    EXPECT_EQ(*found, std::nullopt);
}

// With the split routes in place, a socket bound to the upstream (as the engine's are) still
// reaches the server through it, while an unbound one is steered into the TUN device: the
// interface-scoped route copies of other systems are not needed here.
TEST_F(TunDeviceTest, SocketsBoundToTheUpstreamBypassTheSplitRoutes) {
    SKIP_WITHOUT_NAMESPACES();
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().message;

    int listener = -1;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    ::inet_pton(AF_INET, testing_support::UplinkRig::kTarget, &target.sin_addr);
    {
        auto in_server = rig->server.enter();
        ASSERT_TRUE(in_server);
        // A socket stays in the namespace it was created in, so the listener keeps serving there
        // after this block is left.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // target has port 0 here, so the kernel picks a free one. getsockname then writes it back
        // into target, which the connects below use.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
        socklen_t length = sizeof target;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&target), &length);
    }
    auto inside = rig->engine.enter();
    ASSERT_TRUE(inside);
    auto device = TunDevice::open(journal());
    ASSERT_TRUE(device) << device.error().message;
    auto upstream = (*device)->default_route();
    ASSERT_TRUE(upstream && *upstream);
    ASSERT_TRUE((*device)->setup_routes_with_scoped_route(*upstream));

    const auto connect_with = [&](std::optional<std::string> interface, time_t seconds) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux the send timeout also limits a blocking connect, which would otherwise keep
        // retrying far longer than the test can wait.
        timeval limit{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (interface) {
            // Binding has to come before connect, which is where the route is chosen. This is an
            // EXPECT because ASSERT cannot be used in a lambda that returns a value.
            EXPECT_TRUE(runtime::bind_to_interface(fd, runtime::SocketAddr::v4({203, 0, 113, 1}, 0), *interface));
        }
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        ::close(fd);
        return connected;
    };

    auto config = (*device)->stack_config();
    ASSERT_TRUE(config);
    std::atomic<bool> saw_syn{false};
    std::thread reader([&] {
        (void)config->tun.readers[0]->run([&](zbytes::Bytes packet) {
            const auto bytes = packet.as_slice();
            // Bytes 16 to 19 hold the destination address. The check takes any TCP packet to the
            // server, and the first one ends the reading.
            if (bytes.size() >= 20 && bytes[9] == IPPROTO_TCP && std::memcmp(&bytes[16], &target.sin_addr, 4) == 0) {
                saw_syn = true;
                return vpn_stack::TunReadControl::Stop;
            }
            return vpn_stack::TunReadControl::Continue;
        });
    });
    // The split routes are already active, so this connection gets through only by leaving on the
    // uplink; inside the TUN device nobody would answer it.
    EXPECT_TRUE(connect_with(upstream->value().interface, 10));
    // Nothing answers inside the TUN device: this connect can only give up.
    EXPECT_FALSE(connect_with(std::nullopt, 1));
    (*device)->stop_reading();
    // The reader may already have ended itself with Stop; the stop request above covers the case
    // where no matching packet came, so the join returns either way.
    reader.join();
    EXPECT_TRUE(saw_syn) << "the unbound connect did not go into the TUN device";
    ::close(listener);
}

}  // namespace
}  // namespace helper_service::platform
