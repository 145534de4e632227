// Runs the engine on a TUN device until SIGTERM or SIGINT, for benchmarks: the device is
// opened (by the helper's own device code: 198.18.0.1/15, MTU 1380) inside the named network
// namespace, the engine itself runs in the namespace the runner was started in, with one
// fixed Direct upstream and no local proxy.
//
//   engine_tun_runner --client-netns NAME
//
// Prints "ready DEVICE" once the engine runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper_service/platform/tun_device.hpp"
#include "vpn_stack/engine/engine.hpp"

namespace {

using helper_service::platform::ChangeJournal;
using helper_service::platform::TunDevice;

int fail(const std::string& what) {
    std::fprintf(stderr, "engine_tun_runner: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--client-netns") {
        std::fprintf(stderr, "usage: engine_tun_runner --client-netns NAME\n");
        return 2;
    }
    // The engine's threads block every signal; this thread waits for the ones that end it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int client = ::open((std::string("/run/netns/") + argv[2]).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || client < 0) return fail(std::string("open namespace: ") + std::strerror(errno));
    if (::setns(client, CLONE_NEWNET) != 0) return fail(std::string("enter client namespace: ") + std::strerror(errno));
    const auto journal = std::filesystem::temp_directory_path() / ("engine-tun-runner-" + std::to_string(::getpid()));
    auto device = TunDevice::open(std::make_shared<ChangeJournal>(journal / "journal.json"));
    if (::setns(own, CLONE_NEWNET) != 0) return fail(std::string("leave client namespace: ") + std::strerror(errno));
    if (!device) return fail(device.error().message);
    auto io = (*device)->stack_config();
    if (!io) return fail(io.error().message);

    vpn_stack::Config config;
    config.routing.kind = vpn_stack::RoutingMode::Direct{};
    config.http_proxy_enabled = false;
    config.tun = std::move(io->tun);
    config.tun_enabled = true;
    auto started = vpn_stack::vpn_start(std::move(config));
    if (!started) return fail(started.error().message);
    std::optional<vpn_stack::VpnStack> stack(std::move(*started));
    std::printf("ready %s\n", (*device)->name().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    stack.reset();
    device->reset();
    std::filesystem::remove_all(journal);
    return 0;
}
