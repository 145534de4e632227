// A device opened with packet information (without IFF_NO_PI): what the kernel puts in front
// of each packet is what the readers check and the writers write.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "net/tun/device_writer.hpp"
#include "net/tun/packet.hpp"
#include "net/tun_relay/udp_nat.hpp"
#include "testing_support/netns.hpp"

namespace net::tun {
namespace {

// Sends a datagram out through the device to see the prefix the kernel writes, then writes a reply
// with our prefix to see whether the kernel accepts it. Skipped where namespaces or the TUN device
// are not available.
TEST(PacketInformation, IsTheKernelsTunPiBothWays) {
    if (auto why = testing_support::netns_unavailable_reason()) GTEST_SKIP() << *why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    auto netns = testing_support::NetNamespace::create("pi");
    ASSERT_TRUE(netns) << netns.error().what();
    std::vector<std::uint8_t> read_packet;
    std::string delivered;
    // A network namespace is entered per thread, so a short-lived thread leaves the test's own
    // thread where it was. A failed ASSERT in here only leaves the lambda; the results are
    // therefore checked after the join, which also makes the two shared locals ready to read.
    std::thread([&] {
        auto entered = netns->enter();
        ASSERT_TRUE(entered) << entered.error().what();
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN;  // packet information in front of every packet
        std::strcpy(ifr.ifr_name, "pi0");
        ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"ip", "addr", "add", "198.18.0.1/15", "dev", "pi0"}, {"ip", "link", "set", "pi0", "up"}}) {
            auto done = netns->run(command);
            ASSERT_TRUE(done) << done.error().what();
        }
        // A datagram from the namespace to an address behind the device.
        const int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
        local.sin_port = htons(5000);
        // The fixed port is where the reply is addressed to later.
        ASSERT_EQ(::bind(app, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(0xC6120009);  // 198.18.0.9
        remote.sin_port = htons(53);
        ASSERT_EQ(::sendto(app, "ping", 4, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 4);
        // The kernel may send other packets first (router solicitations are off for IPv4).
        for (int i = 0; i < 20 && read_packet.empty(); ++i) {
            pollfd p{fd, POLLIN, 0};
            // A timeout uses up one of the 20 tries, so a silent device ends the loop after about
            // 20 seconds.
            if (::poll(&p, 1, 1000) <= 0) continue;
            std::vector<std::uint8_t> buf(2048);
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            // The IPv4 protocol field is at offset 9, behind 4 bytes of prefix, and 17 is UDP. The
            // size check comes first so that byte 13 exists.
            if (buf.size() > 4 + 9 && buf[4 + 9] == 17) read_packet = std::move(buf);
        }
        // A reply written with the prefix reaches the application's socket.
        const SocketId flow{runtime::SocketAddr::v4({198, 18, 0, 9}, 53), runtime::SocketAddr::v4({198, 18, 0, 1}, 5000)};
        TunFdWriter writer(fd);
        const std::uint8_t pong[] = {'p', 'o', 'n', 'g'};
        auto written = udp::write_udp_packet_to_tun(writer, flow, pong, true);
        ASSERT_TRUE(written) << written.error().to_string();
        pollfd p{app, POLLIN, 0};
        // On a timeout `delivered` stays empty and the comparison at the end fails, rather than
        // the test hanging in recv.
        if (::poll(&p, 1, 5000) > 0) {
            char buf[16];
            const ssize_t n = ::recv(app, buf, sizeof buf, 0);
            if (n > 0) delivered.assign(buf, static_cast<std::size_t>(n));
        }
        ::close(app);
        ::close(fd);
    }).join();
    ASSERT_FALSE(read_packet.empty());
    // Compares the kernel's own four bytes with the constant, so the constant is tested against
    // the running system and not only against our own code.
    EXPECT_EQ(std::vector<std::uint8_t>(read_packet.begin(), read_packet.begin() + 4),
              std::vector<std::uint8_t>(packet::kPacketInfoPrefix.begin(), packet::kPacketInfoPrefix.end()));
    auto bytes = zbytes::Bytes::from_vec_with_start(read_packet, 0);
    ASSERT_TRUE(packet::strip_packet_information(bytes));
    // 0x45 is IPv4 with a header of five 32-bit words: exactly the prefix was removed and the
    // packet starts at its first byte.
    EXPECT_EQ(bytes.as_slice()[0], 0x45);
    EXPECT_EQ(delivered, "pong");
}

}  // namespace
}  // namespace net::tun
