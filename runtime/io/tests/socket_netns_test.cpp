// Binding to the upstream interface in a namespace with two uplinks: traffic of a bound
// socket leaves only through its interface, unbound traffic follows the default route.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "runtime/io/socket_wrap.hpp"
#include "runtime/io/tcp.hpp"
#include "runtime/io/udp.hpp"
#include "runtime_testing/test_support.hpp"
#include "testing_support/netns.hpp"

namespace runtime {
namespace {

using testing::block_on;
using testing_support::UplinkRig;

// Two tests run the runtime's sockets in the engine namespace of an UplinkRig. In the first, a
// server made of plain sockets sits in the server namespace, and the transmit counters of up-a and
// up-b, read before and after each transfer, tell which uplink carried it. The interface is chosen
// there through the process-wide default, so the cases run one after another and each clears it at
// its end. The second test names an interface explicitly and expects the connect to fail.
constexpr std::uint16_t kTcpPort = 7000;
constexpr std::uint16_t kUdpPort = 7001;
constexpr std::size_t kPayload = 64 * 1024;

SocketAddr target(std::uint16_t port) { return SocketAddr::v4({203, 0, 113, 1}, port); }

// A socket belongs to the network namespace of the thread that creates it, so the caller must
// already be inside the server namespace. Only stream sockets listen; a datagram socket receives
// as soon as it is bound.
common::OwnedFd bound_socket(int type, std::uint16_t port) {
    common::OwnedFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    const socklen_t len = target(port).to_sockaddr(storage);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), len), 0);
    if (type == SOCK_STREAM) ::listen(fd.get(), 16);
    return fd;
}

struct Counters {
    std::uint64_t a, b;
};

Counters tx_bytes(const UplinkRig& rig) {
    return {rig.engine.interface_counter("up-a", "tx_bytes").value(), rig.engine.interface_counter("up-b", "tx_bytes").value()};
}

// Sends kPayload bytes to the server over TCP (and waits until the server has them all).
void send_tcp() {
    auto stream = block_on(TcpStream::connect_async(target(kTcpPort)));
    ASSERT_TRUE(stream) << stream.error().to_string();
    zbytes::BytesList list(zbytes::Bytes::with_size(kPayload));
    while (!list.is_empty()) {
        // One write may take only part of the list. What was written leaves the list, so the loop
        // goes on until it is empty.
        auto written = block_on(stream->write_bytes_list(list));
        ASSERT_TRUE(written) << written.error().to_string();
    }
    // The half-close makes the server's recv return 0, which ends its loop and closes the
    // connection. Without it the read below and the server would wait for each other.
    ASSERT_TRUE(stream->shutdown_write());
    zbytes::BytesListWriter rest(16);
    auto end = block_on(stream->read_into(rest));  // the server closes after reading everything
    ASSERT_TRUE(end);
}

// Sends 64 datagrams of 1024 bytes and waits for no answer, since the test only counts what
// leaves. The wildcard address with port 0 matters: the default interface is applied only to such
// binds.
void send_udp() {
    auto socket = UdpSocket::bind(SocketAddr::v4({0, 0, 0, 0}, 0));
    ASSERT_TRUE(socket) << socket.error().to_string();
    std::vector<std::uint8_t> datagram(1024);
    for (std::size_t sent = 0; sent < kPayload; sent += datagram.size()) {
        ASSERT_TRUE(socket->send_to(datagram, target(kUdpPort)));
    }
}

TEST(UplinkBinding, TrafficLeavesOnlyThroughTheBoundInterface) {
    if (auto reason = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto rig = UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().what();

    common::OwnedFd listener, udp_server;
    {
        // Both sockets keep the namespace they were created in, so they go on serving there after
        // this block.
        auto inside = rig->server.enter();
        ASSERT_TRUE(inside) << inside.error().what();
        listener = bound_socket(SOCK_STREAM, kTcpPort);
        udp_server = bound_socket(SOCK_DGRAM, kUdpPort);
    }
    // The server reads every TCP connection to its end and then closes it.
    std::thread server([fd = listener.get()] {
        while (true) {
            common::OwnedFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) return;
            char buf[16384];
            while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
            }
        }
    });

    struct Case {
        const char* name;
        std::optional<std::string_view> interface;
        bool udp;
    };
    // The bound cases run first: up-a must not have been used before they are measured.
    const Case cases[] = {
        {"tcp bound to up-b", "up-b", false},
        {"udp bound to up-b", "up-b", true},
        {"tcp unbound", std::nullopt, false},
        {"udp unbound", std::nullopt, true},
    };
    for (const Case& c : cases) {
        // The network namespace is a property of the thread, so each case enters it on a thread of
        // its own.
        testing::on_fresh_thread([&] {
            auto inside = rig->engine.enter();
            ASSERT_TRUE(inside) << inside.error().what();
            set_default_socket_bind_interface(c.interface);
            const Counters before = tx_bytes(*rig);
            c.udp ? send_udp() : send_tcp();
            const Counters after = tx_bytes(*rig);
            // An ASSERT that fails in a sender returns only from that sender, so the default is
            // still cleared here for the next case.
            set_default_socket_bind_interface(std::nullopt);
            const bool via_b = c.interface.has_value();
            // The counters include packet headers, so 65536 payload bytes give a larger
            // difference: a lower bound is checked here, but exactly 0 on the other uplink.
            EXPECT_GE((via_b ? after.b - before.b : after.a - before.a), kPayload) << c.name;
            EXPECT_EQ((via_b ? after.a - before.a : after.b - before.b), 0u) << c.name;
        });
    }
    ::shutdown(listener.get(), SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends the thread. The join comes before
    // `listener` closes the descriptor that the thread holds by value.
    server.join();
}

TEST(UplinkBinding, UnknownInterfaceInANamespace) {
    if (auto reason = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto rig = UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().what();
    testing::on_fresh_thread([&] {
        auto inside = rig->engine.enter();
        ASSERT_TRUE(inside);
        // dn-a lives in the server namespace: here it does not exist.
        auto result = connect_with_interface(target(kTcpPort), "dn-a");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), common::IoErrorKind::NotFound);
        EXPECT_EQ(result.error().to_string(), "bind tcp socket to interface dn-a: interface dn-a was not found");
    });
}

}  // namespace
}  // namespace runtime
