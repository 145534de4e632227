// A stand-in helper for bench/window_idle_cost.sh: the system proxy on, and an engine with N
// open connections whose counters grow as time passes, as a connected helper reports them.
//   window_idle_helper --socket PATH --connections N [--config-dir DIR]
// With a configuration directory, a subscription profile is stored there first, so the window
// opens on the status page. Answers until SIGTERM or SIGINT.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>

#include "desktop_helper_ipc/json.hpp"
#include "shell/fake_helper/fake_helper.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace {

using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::MessageBytes;
using shell::fake_helper::Frame;
using shell::fake_helper::Reply;

// Reads the system clock rather than a steady one because the connection list reports these values
// as points in time, not only as differences.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// `fill` must set the message's root. The serialised words are copied into the returned bytes,
// because the flat array is freed when this function returns.
template <class Fill>
MessageBytes message_bytes(Fill fill) {
    capnp::MallocMessageBuilder message;
    fill(message);
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return {bytes.begin(), bytes.end()};
}

// Keeps no running counters: each answer is computed from the start time and the clock, so polling
// more or less often doesn't change the growth. Nothing is modified after construction, so
// answer() can be const.
class Engine {
public:
    explicit Engine(unsigned connections) : connections_(connections), started_ms_(wall_ms()) {}

    Reply answer(const Frame& frame) const {
        const auto request = desktop_helper_ipc::read_request(frame.json);
        // A frame with another method, or one whose JSON doesn't parse as a request, gets the same
        // contract reply as a command that no branch below handles.
        if (frame.method != "request" || !request) return Reply{shell::fake_helper::contract_reply(frame, 2)};
        const auto& command = request->command;
        auto reply = [](const HelperResponse& response) { return Reply{desktop_helper_ipc::write_response(response)}; };
        if (std::holds_alternative<HelperRequest::Status>(command)) {
            return reply(HelperResponse::success("status").with_status({false, true, true, std::nullopt}));
        }
        if (std::holds_alternative<HelperRequest::TrafficStats>(command)) {
            return reply(HelperResponse::success("Traffic stats").with_traffic_stats(traffic()));
        }
        if (std::holds_alternative<HelperRequest::Connections>(command)) {
            return reply(HelperResponse::success("connections").with_connections(connection_list()));
        }
        if (std::holds_alternative<HelperRequest::FakeDns>(command)) {
            // The `template` keyword is needed because `message` has a deduced type in this
            // generic lambda; without it `<` would parse as a comparison. The list is initialised
            // with zero entries, so the client gets a valid empty list.
            return reply(HelperResponse::success("fake dns").with_fake_dns(message_bytes([](auto& message) {
                message.template initRoot<diagnose_schema::FakeDnsList>().initEntries(0);
            })));
        }
        if (std::holds_alternative<HelperRequest::FakeDnsCount>(command)) {
            auto response = HelperResponse::success("fake dns count");
            response.fake_dns_count = 0;
            return reply(response);
        }
        if (std::holds_alternative<HelperRequest::DnsServers>(command)) {
            return reply(HelperResponse::success("dns servers").with_dns_servers({"198.51.100.53:53"}));
        }
        return Reply{shell::fake_helper::contract_reply(frame, 2)};
    }

private:
    std::uint64_t elapsed_ms() const { return wall_ms() - started_ms_; }

    MessageBytes traffic() const {
        return message_bytes([&](capnp::MallocMessageBuilder& message) {
            auto stats = message.initRoot<diagnose_schema::TrafficStats>();
            stats.setActiveConnections(connections_);
            // The totals grow at the rates reported below: 4,000 per millisecond is 4,000,000 per
            // second, and 60,000 is 60,000,000. After 2 s they read 8,000,000 sent and 120,000,000
            // received.
            stats.setTxBytes(4'000 * elapsed_ms());
            stats.setRxBytes(60'000 * elapsed_ms());
            stats.setTxBps(4'000'000);
            stats.setRxBps(60'000'000);
        });
    }

    // Every tenth connection moves data; the others sit open.
    MessageBytes connection_list() const {
        return message_bytes([&](capnp::MallocMessageBuilder& message) {
            // Read once per reply, so all busy entries share the same activity time.
            const std::uint64_t now = wall_ms();
            const std::uint64_t elapsed = elapsed_ms();
            auto entries = message.initRoot<diagnose_schema::ConnectionList>().initEntries(connections_);
            for (unsigned i = 0; i < connections_; ++i) {
                auto e = entries[i];
                const bool busy = i % 10 == 0;
                // Spreads the ages out: entry 0 was created 1 s before the engine started, entry 9
                // was created 10 s before. The ULL constant keeps the multiplication in 64 bits.
                const std::uint64_t created = started_ms_ - 1'000ULL * (i + 1);
                e.setConnectionId(i + 1);
                e.setProtocol(1);
                e.setLifecycle(1);
                e.setPhase(3);
                e.setEndpointProtocol(i % 2 == 0 ? 0 : 1);
                e.setProxyId(i % 2 == 0 ? 0 : 1);
                e.setTargetDomain("host-" + std::to_string(i) + ".example.test");
                e.setTargetPort(443);
                e.setCreatedAtMs(created);
                e.setConnectedAtMs(created + 20);
                // A quiet connection keeps the fixed times shortly after its creation, so its
                // entry is identical in every reply.
                e.setLastTxAtMs(busy ? now : created + 20);
                e.setLastRxAtMs(busy ? now : created + 40);
                // Entry 10 is busy, so after 1 s it shows 1,000 + 10 + 40,000 = 41,010 sent and
                // 50,000 + 70 + 600,000 = 650,070 received. With 1,000 connections the 100 busy
                // ones together grow exactly as fast as traffic() reports; with other counts the
                // two differ, as traffic() doesn't scale.
                e.setTxBytes(1'000 + i + (busy ? 40 * elapsed : 0));
                e.setRxBytes(50'000 + 7 * i + (busy ? 600 * elapsed : 0));
            }
        });
    }

    unsigned connections_;
    std::uint64_t started_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string socket;
    std::string config_dir;
    unsigned connections = 0;
    // Options are read as name and value pairs, so a last option without a value is ignored rather
    // than reported.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--socket") {
            socket = argv[i + 1];
        } else if (option == "--connections") {
            // strtoul gives 0 for text that isn't a number, which means an engine with an empty
            // connection list.
            connections = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (option == "--config-dir") {
            config_dir = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (socket.empty()) {
        std::fprintf(stderr, "usage: window_idle_helper --socket PATH --connections N [--config-dir DIR]\n");
        return 2;
    }
    if (!config_dir.empty()) {
        auto store = vpn_config::ConfigManager::open(config_dir);
        if (!store) {
            std::fprintf(stderr, "store: %s\n", store.error().what().c_str());
            return 1;
        }
        // A subscription profile (the window lists only those), read from a file beside the store.
        const auto profile = std::filesystem::path(config_dir) / "bench-profile.conf";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before add_profile is given its URL.
        std::ofstream(profile) << "[Proxy]\nHK = trojan, hk.example.test, 443, password=pw\n\n[Rule]\nFINAL,HK\n";
        auto added = store->add_profile("Bench", "file://" + profile.string());
        if (!added) {
            std::fprintf(stderr, "profile: %s\n", added.error().what().c_str());
            return 1;
        }
    }
    // The signals are blocked before the helper starts, because threads inherit the mask of the
    // thread that creates them. Otherwise a SIGTERM could reach a thread that doesn't block it and
    // kill the process instead of waiting for sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto helper = shell::fake_helper::FakeHelper::start(socket);
    if (!helper) {
        std::fprintf(stderr, "%s\n", helper.error().what().c_str());
        return 1;
    }
    const Engine engine(connections);
    (*helper)->set_handler([&engine](const Frame& frame) { return engine.answer(frame); });
    // Printed only once the handler is in place, so whoever waits for this line can send requests
    // at once. The flush matters when stdout is a pipe, where the line would otherwise stay in the
    // buffer.
    std::puts("ready");
    std::fflush(stdout);
    int signal = 0;
    // Either signal ends the wait, and returning from main runs the destructors, the helper's
    // included.
    sigwait(&stop, &signal);
    return 0;
}
