// The local proxy's listener when the process runs out of descriptors: it pauses instead of
// spinning on a failing accept, and hands the waiting client over afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "engine_test_support.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "vpn_stack/engine/http_listener.hpp"

namespace vpn_stack {
namespace {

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
                return ThreadUsage(common::OwnedFd(::open((task.path() / "stat").c_str(), O_RDONLY)),
                                   common::OwnedFd(::open((task.path() / "status").c_str(), O_RDONLY)));
            }
        }
        return std::nullopt;
    }

    // Plain string work only: it runs while the process has no descriptor to spare.
    Sample sample() const {
        Sample result;
        const std::string stat = read_all(stat_.get());
        // Fields 14 and 15 (utime, stime) are the 12th and 13th after the command's ')'.
        std::size_t at = stat.rfind(')') + 2;
        for (int field = 3; field < 14; ++field) {
            at = stat.find(' ', at) + 1;
        }
        char* end = nullptr;
        result.cpu_ticks = std::strtoull(stat.c_str() + at, &end, 10);
        result.cpu_ticks += std::strtoull(end, nullptr, 10);
        const std::string status = read_all(status_.get());
        const std::size_t waits = status.find("voluntary_ctxt_switches:");
        result.voluntary_waits = std::strtoull(status.c_str() + status.find(':', waits) + 1, nullptr, 10);
        return result;
    }

private:
    ThreadUsage(common::OwnedFd stat, common::OwnedFd status) : stat_(std::move(stat)), status_(std::move(status)) {}

    static std::string read_all(int fd) {
        char buffer[4096];
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    common::OwnedFd stat_;
    common::OwnedFd status_;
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
    // The listener alone, handing clients to a worker channel the test reads.
    auto [worker, messages] = runtime::unbounded<worker::WorkerThreadMessage>();
    auto load = std::make_shared<runtime::WorkerLoad>(1);
    auto listener = http_proxy::HttpProxyListener::bind(runtime::SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(listener) << listener.error().message;
    listener->start(http_proxy::HttpProxyAllocator({worker}, load));
    const sockaddr_in proxy = loopback(listener->local_addr().port);
    const auto connect_to_proxy = [&](const common::OwnedFd& fd) {
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof(proxy)), 0);
    };
    const auto handed_over = [&](std::size_t clients) {
        std::size_t received = 0;
        return engine_test::wait_until([&] {
            received += messages.try_recv().has_value();
            return received == clients;
        });
    };

    // The undefined-behaviour checker needs a descriptor to examine an object it has not met
    // yet, so everything the listener and this test do while descriptors are out is done once
    // before: a hand-over, a warning line, a usage sample.
    common::OwnedFd first(::socket(AF_INET, SOCK_STREAM, 0));
    connect_to_proxy(first);
    ASSERT_TRUE(handed_over(1));
    LOG_WARN("vpn_stack::http_proxy", "descriptors run out next: {}", std::string("on purpose"));
    common::OwnedFd early(::socket(AF_INET, SOCK_STREAM, 0));
    common::OwnedFd waiting(::socket(AF_INET, SOCK_STREAM, 0));
    std::optional<ThreadUsage> listener_usage;
    ASSERT_TRUE(engine_test::wait_until([&] { return (listener_usage = ThreadUsage::of("http-proxy")).has_value(); }));
    (void)listener_usage->sample();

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
    // Descriptors again: the waiting client is accepted and handed over too.
    EXPECT_TRUE(handed_over(2));
    EXPECT_TRUE(engine_test::wait_until([&] { return load->live(0) == 0; }));
}

}  // namespace
}  // namespace vpn_stack
