// The relay end to end: a client in a namespace with the TUN device, the dispatcher, the TCP
// stages and the UDP NAT table in between, and peers in a server namespace over veth.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "http_peer.hpp"
#include "relay_rig.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"
#include "udp_support.hpp"

namespace net::tun::relay_testing {
namespace {

// The address the client dials: inside the device's /15, served by the relay.
constexpr const char* kServiceAddress = "198.18.0.9";
// dnsmasq's --listen-address below spells out this same address as text, so the two have to change
// together.
constexpr std::array<std::uint8_t, 4> kServer = {203, 0, 113, 1};
constexpr std::uint16_t kHttpPort = 8080;

// Gives the reason the tests cannot run here, or nothing when they can. SetUp turns a reason into
// a skip, so a machine without namespaces or the TUN device reports no failure.
std::optional<std::string> unavailable() {
    if (auto why = testing_support::netns_unavailable_reason()) return why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    return std::nullopt;
}

// The result is compared with pattern_hash, so the key pair 1, 2 has to match the one behind that
// function. The file is read in blocks, which keeps a 100 MB download out of memory.
std::uint64_t file_hash(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    common::SipHasher13 h(1, 2);
    std::vector<char> block(65536);
    // The last read comes up short and sets the stream's fail state, yet gcount still holds the
    // tail. Without the second condition that tail would be left out: 100,000,000 bytes are 1,525
    // full blocks and 57,600 bytes more.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        h.write(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(in.gcount())));
    }
    return h.finish();
}

// A connected UDP socket in the client namespace: sends `request` and returns what comes back
// (or the receive error number).
std::pair<std::vector<std::uint8_t>, int> udp_exchange(const RelayRig& rig, std::uint16_t port, const std::string& request) {
    std::pair<std::vector<std::uint8_t>, int> out{{}, 0};
    // Entering a namespace changes the calling thread, so the exchange runs on a thread of its own
    // and the test's thread stays where it was. The join comes before `out` is read. If entering
    // fails, the pair stays empty with error 0, so callers check the reply's size too.
    std::thread([&] {
        auto entered = rig.client().enter();
        if (!entered) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A reply that never comes ends the receive after five seconds with an error number
        // instead of hanging the test.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage s{};
        // Connecting matters although this is UDP: Linux reports an ICMP port unreachable to a
        // connected socket as ECONNREFUSED. The address is kServiceAddress written as bytes.
        const auto len = runtime::SocketAddr::v4({198, 18, 0, 9}, port).to_sockaddr(s);
        ::connect(fd, reinterpret_cast<sockaddr*>(&s), len);
        ::send(fd, request.data(), request.size(), 0);
        // Larger than the 65,507 bytes a UDP datagram can carry over IPv4, so the receive cannot
        // cut a reply short.
        std::vector<std::uint8_t> buf(70000);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            out.second = errno;
        } else {
            buf.resize(static_cast<std::size_t>(n));
            out.first = std::move(buf);
        }
        ::close(fd);
    }).join();
    return out;
}

class RelayDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
    }

    // Starts the relay and, inside the server namespace, the peers made by `make_peers`.
    void start(std::size_t workers, UdpRoute route = {}) {
        // Each TCP flow goes to kServer on kHttpPort, so a test that uses TCP has to put its peer
        // exactly there.
        auto started = RelayRig::start({workers, runtime::SocketAddr::v4(kServer, kHttpPort), std::move(route)});
        ASSERT_TRUE(started) << started.error().what();
        rig = std::move(*started);
    }

    // Runs `fn` to its end on a thread inside the server namespace. A socket stays in the
    // namespace it was created in, so peers opened by `fn` keep serving there after the thread is
    // gone. `start` has to come first, since the namespace belongs to the rig.
    template <class Fn>
    void in_server(Fn fn) {
        std::thread([&] {
            auto entered = rig->uplink().server.enter();
            ASSERT_TRUE(entered);
            fn();
        }).join();
    }

    std::unique_ptr<RelayRig> rig;
};

TEST_F(RelayDeviceTest, UdpRepliesRefusalsAndDnsThroughTheDevice) {
    // Empty until the reply server is up. The route reads it by reference on the relay's UDP
    // thread, so it has to be set before the first datagram to port 7 is sent.
    std::optional<runtime::SocketAddr> echo;
    start(1, [&echo](const TunUdpSegment& d) -> std::optional<runtime::SocketAddr> {
        if (d.destination_port == 7) return echo;
        if (d.destination_port == 53) return runtime::SocketAddr::v4(kServer, 53);
        return std::nullopt;  // refused
    });
    std::unique_ptr<UdpReplyServer> server;
    in_server([&] { server = std::make_unique<UdpReplyServer>(kServer); });
    echo = server->address();

    // A reply of 5,000 bytes arrives whole.
    auto [reply, err] = udp_exchange(*rig, 7, "size:5000");
    ASSERT_EQ(err, 0) << std::strerror(err);
    ASSERT_EQ(reply.size(), 5000u);
    // Byte i of a reply is i * 7 + 1 cut to eight bits. For the last one that is 34,994, which
    // leaves 178, so a lost or misplaced tail shows up here.
    EXPECT_EQ(reply[4999], static_cast<std::uint8_t>(4999 * 7 + 1));

    // A refused datagram comes back as port unreachable: the connected socket sees it.
    auto [none, refused] = udp_exchange(*rig, 9, "x");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(refused, ECONNREFUSED) << std::strerror(refused);

    // dig through the device reaches dnsmasq in the server namespace.
    if (!testing_support::have_program("dnsmasq") || !testing_support::have_program("dig")) {
        // The skip stands after the echo and refusal checks, so those two run even where the DNS
        // tools are missing.
        GTEST_SKIP() << "dnsmasq or dig is not installed";
    }
    testing_support::ProcessOptions options;
    // The child runs in the server namespace, where the route sends datagrams for port 53.
    options.netns = rig->uplink().server.name();
    auto dnsmasq = testing_support::ChildProcess::start(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
         "--bind-interfaces", "--listen-address=203.0.113.1", "--port=53", "--user=root",
         "--address=/example.test/192.0.2.77"},
        options);
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().what();
    std::string answer;
    // Nothing signals that dnsmasq is listening, so the query is repeated. Each dig makes one try
    // of one second, and the loop ends at the first answer holding the address or after 20
    // attempts.
    for (int attempt = 0; attempt < 20 && answer.find("192.0.2.77") == std::string::npos; ++attempt) {
        auto dig = testing_support::run_command(
            {"dig", "@198.18.0.9", "example.test", "A", "+short", "+time=1", "+tries=1"}, rig->client().name());
        ASSERT_TRUE(dig);
        answer = dig->output;
    }
    EXPECT_NE(answer.find("192.0.2.77"), std::string::npos) << answer;
}

TEST_F(RelayDeviceTest, CurlMoves100MegabytesEachWay) {
    start(1);
    std::unique_ptr<HttpPeer> peer;
    in_server([&] { peer = std::make_unique<HttpPeer>(kServer, kHttpPort); });
    ASSERT_TRUE(peer->ok());
    testing_support::TempDir dir;
    constexpr std::uint64_t kSize = 100'000'000;
    const auto down = dir.path() / "down";
    const auto url = fmt::format("http://{}:{}/", kServiceAddress, kHttpPort);
    // --fail turns an HTTP error status into a non-zero exit code, and --max-time bounds a stalled
    // transfer. The URL's path is the number of bytes wanted.
    auto got = testing_support::run_command({"curl", "-sS", "--fail", "--max-time", "300", "-o", down.string(),
                                             url + std::to_string(kSize)},
                                            rig->client().name());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->exit_code, 0) << got->output;
    EXPECT_EQ(std::filesystem::file_size(down), kSize);
    // The size alone would miss bytes that were swapped or damaged on the way; the hash covers
    // content and order.
    EXPECT_EQ(file_hash(down), pattern_hash(kSize));

    // Upload the same file back: the peer answers the hash of what it read.
    auto put = testing_support::run_command({"curl", "-sS", "--fail", "--max-time", "300", "-H", "Expect:", "-T",
                                             down.string(), url + "upload"},
                                            rig->client().name());
    ASSERT_TRUE(put);
    ASSERT_EQ(put->exit_code, 0) << put->output;
    EXPECT_EQ(put->output, fmt::format("{:016x}", pattern_hash(kSize)));
}

TEST_F(RelayDeviceTest, TwoHundredParallelConnectionsSpreadOverFourWorkers) {
    start(4);
    std::unique_ptr<HttpPeer> peer;
    in_server([&] { peer = std::make_unique<HttpPeer>(kServer, kHttpPort); });
    ASSERT_TRUE(peer->ok());
    // --parallel-max 200 lets the transfers run side by side, and --parallel-immediate makes curl
    // open new connections rather than wait to share one. The flow count at the end depends on one
    // connection for each transfer.
    std::vector<std::string> argv{"curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", "200",
                                  "--max-time", "120", "-w", "%{http_code} %{size_download}\\n"};
    for (int i = 0; i < 200; ++i) {
        argv.push_back(fmt::format("http://{}:{}/200000", kServiceAddress, kHttpPort));
        argv.push_back("-o");
        argv.push_back("/dev/null");
    }
    auto got = testing_support::run_command(argv, rig->client().name());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->exit_code, 0) << got->output;
    std::size_t complete = 0;
    // Counts transfers that ended with status 200 and the full 200,000 bytes. One cut off at
    // 150,000 would print "200 150000" and not be counted.
    for (std::size_t at = 0; (at = got->output.find("200 200000", at)) != std::string::npos; ++at) ++complete;
    EXPECT_EQ(complete, 200u) << got->output;
    const auto per_worker = rig->flows_per_worker();
    std::uint64_t total = 0;
    for (const auto n : per_worker) {
        EXPECT_GT(n, 0u);
        total += n;
    }
    // With each worker above zero, a sum of exactly 200 also shows that no connection was handed
    // out twice.
    EXPECT_EQ(total, 200u);
}

}  // namespace
}  // namespace net::tun::relay_testing
