// The local proxy's listener when the process runs out of descriptors: it pauses instead of
// spinning on a failing accept, and serves the waiting client afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "runtime/socket_wrap.hpp"
#include "vpn_stack/engine.hpp"

namespace vpn_stack {
namespace {

using engine_test::ScopedEnv;
using runtime::OwnedFd;

// What a thread has used so far: processor ticks (user + system) and voluntary waits. The
// files stay open, so that reading them needs no new descriptor.
class ThreadUsage {
public:
    struct Sample {
        std::uint64_t cpu_ticks = 0;
        std::uint64_t voluntary_waits = 0;
    };

    // The thread named `name`; none when there is no such thread.
    static std::optional<ThreadUsage> of(const std::string& name) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string comm;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            if (comm == name) {
                return ThreadUsage(OwnedFd(::open((task.path() / "stat").c_str(), O_RDONLY)),
                                   OwnedFd(::open((task.path() / "status").c_str(), O_RDONLY)));
            }
        }
        return std::nullopt;
    }

    Sample sample() const {
        Sample result;
        const std::string stat = read_all(stat_.get());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) result.cpu_ticks += std::stoull(field);
        }
        const std::string status = read_all(status_.get());
        const auto at = status.find("voluntary_ctxt_switches:");
        result.voluntary_waits = std::stoull(status.substr(status.find(':', at) + 1));
        return result;
    }

private:
    ThreadUsage(OwnedFd stat, OwnedFd status) : stat_(std::move(stat)), status_(std::move(status)) {}

    static std::string read_all(int fd) {
        char buffer[4096];
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    OwnedFd stat_;
    OwnedFd status_;
};

// Lowers the process's descriptor limit while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &previous_), 0);
        rlimit lowered = previous_;
        lowered.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit previous_{};
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

TEST(HttpProxyListener, PausesWhileOutOfDescriptors) {
    ScopedEnv dns{"VPN_STACK_DNS_SERVERS", "127.0.0.1:1"};
    ScopedEnv workers{"VPN_STACK_WORKER_THREADS", "1"};

    OwnedFd target(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in target_addr = loopback(0);
    ASSERT_EQ(::bind(target.get(), reinterpret_cast<const sockaddr*>(&target_addr), sizeof(target_addr)), 0);
    ASSERT_EQ(::listen(target.get(), 4), 0);
    const auto target_port = runtime::local_addr(target.get())->port;

    Config config;
    config.routing.kind = RoutingMode::Direct{};
    config.http_proxy_listen = runtime::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto stack = vpn_start(std::move(config));
    ASSERT_TRUE(stack) << stack.error().message;
    const sockaddr_in proxy = loopback(stack->http_proxy_addr->port);
    const std::string request =
        fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target_port);
    const auto connect_to_proxy = [&](const OwnedFd& fd) {
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof(proxy)), 0);
    };
    const auto expect_tunnel = [&](const OwnedFd& fd) {
        ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char reply[64] = {};
        ASSERT_GT(::recv(fd.get(), reply, sizeof(reply) - 1, 0), 0);
        EXPECT_TRUE(std::string(reply).starts_with("HTTP/1.1 200 Connection Established")) << reply;
    };
    // One client served first: the undefined-behaviour checker, which needs a descriptor to
    // examine an object it has not met yet, meets the whole path before descriptors run out.
    OwnedFd first(::socket(AF_INET, SOCK_STREAM, 0));
    connect_to_proxy(first);
    expect_tunnel(first);
    OwnedFd early(::socket(AF_INET, SOCK_STREAM, 0));
    OwnedFd waiting(::socket(AF_INET, SOCK_STREAM, 0));
    std::optional<ThreadUsage> listener_usage;
    ASSERT_TRUE(engine_test::wait_until([&] { return (listener_usage = ThreadUsage::of("http-proxy")).has_value(); }));

    // No new descriptor at all, whatever number another thread frees meanwhile.
    std::optional<DescriptorLimit> exhausted;
    exhausted.emplace(0);
    // The accept already waiting holds its descriptor from before: it takes this client.
    connect_to_proxy(early);
    // This one meets the failing accepts.
    connect_to_proxy(waiting);
    const auto before = listener_usage->sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = listener_usage->sample();
    exhausted.reset();

    // Every failed accept is followed by a pause: the thread keeps going to sleep ...
    EXPECT_GE(after.voluntary_waits - before.voluntary_waits, 3u);
    // ... instead of retrying at once, which would have used the processor all that time
    // (50 ticks).
    EXPECT_LT(after.cpu_ticks - before.cpu_ticks, 10u);

    // Descriptors again: the waiting client is served.
    expect_tunnel(waiting);
}

}  // namespace
}  // namespace vpn_stack
