/*
 * Starts and stops the whole engine. vpn_start checks the settings and starts routing; start_stack
 * then binds the listener, builds the shared resolver, tables and channels, spawns the workers and
 * the TUN threads, and starts accepting HTTP clients last. The parts reach each other through
 * channels and shared pointers kept in the VpnStack. Its destructor takes them apart in a fixed
 * order, and also runs when start_stack returns early, so a half-started stack stops its threads
 * too.
 */
#include <sched.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_value.hpp"
#include "runtime/runtime.hpp"
#include "vpn_stack/engine/engine.hpp"
#include "vpn_stack/routing/routing_start.hpp"
#include "vpn_stack/engine/tun_side.hpp"
#include "vpn_stack/engine/tun_udp_thread.hpp"
#include "vpn_stack/engine/worker_thread.hpp"

namespace vpn_stack {
namespace {

constexpr std::string_view kLogTarget = "vpn_stack::engine";
constexpr std::size_t kMaxDefaultWorkers = 16;
constexpr std::size_t kFallbackWorkers = 4;
constexpr std::uint32_t kFakeDnsAnswerTtl = 600;

// Counts the CPUs this thread may run on, not those in the machine, so a process limited to 2 of
// 16 CPUs gets 2. A failed call or an empty set gives none, and the caller falls back to a fixed
// count.
std::optional<std::size_t> available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
        return std::nullopt;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
}

// One optional leading '+', then decimal digits only, fitting the machine word.
std::optional<std::size_t> parse_positive_count(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // One '+' has been removed already, so "++8" is refused here, as is a lone "+".
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    std::size_t value = 0;
    // from_chars stops at the first non-digit and reports overflow as an error. So "8x" fails on
    // the end check, a number too large on the error, and "0" on the value, while "+8" gives 8.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// The fake-DNS servers run on engine threads like every other.
std::move_only_function<void()> spawn_fake_dns_thread(std::string name, std::size_t stack_size,
                                                      std::string_view spawn_failure_text,
                                                      std::move_only_function<void()> body) {
    // The thread starts right here, while the capture is built; calling the returned function only
    // joins it.
    return [thread = EngineThread::spawn(std::move(name), stack_size, spawn_failure_text, std::move(body))]() mutable {
        thread.join();
    };
}

}  // namespace

// A valid configured count wins and is not capped: "32" gives 32 workers. Otherwise the CPU count
// applies up to 16, so 32 CPUs give 16 workers, and an unknown CPU count gives 4. A malformed
// value such as "0" or "8x" is ignored, not reported.
std::size_t worker_thread_count(const char* configured, std::optional<std::size_t> parallelism) {
    if (configured) {
        if (auto count = parse_positive_count(configured)) {
            return *count;
        }
    }
    return parallelism ? std::min(*parallelism, kMaxDefaultWorkers) : kFallbackWorkers;
}

std::size_t planned_worker_thread_count() {
    return worker_thread_count(std::getenv("VPN_STACK_WORKER_THREADS"), available_parallelism());
}

common::Result<VpnStack> vpn_start(Config config) {
    EffectiveSettings settings = effective_settings(std::move(config));
    // Checked before routing starts, so that unusable TUN settings fail the start with nothing to
    // undo.
    if (settings.tun) {
        if (auto usable = tun::check_tun_settings(*settings.tun); !usable) {
            return std::unexpected(usable.error());
        }
    }
    auto routing = start_routing(settings.routing, settings.config_dir);
    if (!routing) {
        return common::fail(fmt::format("init routing runtime failed: {}", routing.error().what()));
    }
    if (routing->db_path) {
        // Outside text: the directory is whatever the helper's client sent.
        LOG_INFO(kLogTarget, "config db initialized at {}", common::log::quoted(*routing->db_path));
    }
    return VpnStack::start_stack(settings.http_proxy_listen, std::move(routing->runtime), std::move(settings.tun),
                                 std::move(routing->db_path), settings.fake_dns);
}

common::Result<VpnStack> VpnStack::start_stack(std::optional<runtime::SocketAddr> listen,
                                               std::shared_ptr<routing_runtime::RoutingRuntime> routing,
                                               std::optional<TunSettings> tun,
                                               std::optional<std::string> db_path,
                                               std::optional<FakeDnsSettings> fake_dns) {
    VpnStack stack;
    // Bound first: an address that can't be bound fails the start before any thread runs.
    if (listen) {
        auto listener = http_proxy::HttpProxyListener::bind(*listen);
        if (!listener) {
            return std::unexpected(listener.error());
        }
        stack.http_proxy_addr = listener->local_addr();
        stack.listener_ = std::make_unique<http_proxy::HttpProxyListener>(std::move(*listener));
    }

    // The load counts, channels and threads must all use this one n: index i means the same worker
    // in each, and HttpProxyAllocator treats a differing number of counts and channels as fatal.
    const std::size_t n = planned_worker_thread_count();
    stack.db_path = std::move(db_path);
    stack.routing = std::move(routing);
    stack.resolver = std::make_shared<dns::CaresResolver>(dns::engine_default_dns_servers());
    std::optional<udp::TunFakeDns> tun_dns;
    if (fake_dns) {
        stack.fake_dns_map = std::make_shared<fake_dns::FakeDnsMap>();
        auto context = std::make_shared<const fake_dns::FakeDnsContext>(fake_dns::FakeDnsContext{
            stack.resolver, std::shared_ptr<fake_dns::FakeIpPool>(new fake_dns::FakeIpPool(fake_dns::FakeIpPool::engine_default())),
            stack.fake_dns_map, kFakeDnsAnswerTtl});
        if (fake_dns->udp_listen || fake_dns->tcp_listen) {
            stack.fake_dns_servers_.emplace(fake_dns::FakeDnsServers::start(
                {fake_dns->udp_listen, fake_dns->tcp_listen, {}}, context, spawn_fake_dns_thread));
            stack.fake_dns_udp_addr = stack.fake_dns_servers_->udp_addr();
            stack.fake_dns_tcp_addr = stack.fake_dns_servers_->tcp_addr();
        }
        stack.routing->attach_fake_dns(stack.fake_dns_map);
        if (fake_dns->tun_dns) {
            tun_dns = udp::TunFakeDns{*fake_dns->tun_dns, context};
        }
    }

    stack.worker_load = std::make_shared<runtime::WorkerLoad>(n);

    stack.connections = std::make_shared<connection_table::ConnectionTable>(kConnectionRetentionMs);
    stack.cleaner_.emplace(connection_table::spawn_connection_cleaner(stack.connections));

    // All channels exist before the first worker starts, because the TUN dispatcher takes a sender
    // for each worker and each worker in turn is handed the dispatcher.
    std::vector<runtime::Receiver<worker::WorkerThreadMessage>> receivers;
    for (std::size_t i = 0; i < n; ++i) {
        auto [sender, receiver] = runtime::unbounded<worker::WorkerThreadMessage>();
        stack.workers.push_back(std::move(sender));
        receivers.push_back(std::move(receiver));
    }

    std::optional<runtime::Receiver<net::tun::TunUdpSegment>> udp_datagrams;
    std::shared_ptr<net::tun::TunPacketWriter> tun_writer;
    if (tun) {
        auto [udp_sender, udp_receiver] = runtime::unbounded<net::tun::TunUdpSegment>();
        udp_datagrams.emplace(std::move(udp_receiver));
        std::vector<std::unique_ptr<net::tun::nat_table::TunWorkerChannel>> channels;
        for (const auto& sender : stack.workers) {
            channels.push_back(std::make_unique<net::tun::nat_table::ChannelTunWorker<worker::WorkerThreadMessage>>(sender));
        }
        stack.tun_dispatcher_ = net::tun::nat_table::GlobalTunNatTable::create(std::move(channels), std::move(udp_sender),
                                                                              stack.worker_load);
        tun_writer = tun->writer;
    }

    for (std::size_t i = 0; i < n; ++i) {
        std::optional<tun::TunContext> tun_context;
        if (tun) {
            // Workers past the end of worker_writers share the main writer: with 2 worker writers
            // and 4 workers, workers 0 and 1 get their own, and 2 and 3 share.
            auto writer = i < tun->worker_writers.size() ? tun->worker_writers[i] : tun_writer;
            tun_context = tun::TunContext{std::move(writer), stack.tun_dispatcher_, tun->packet_info, tun_dns};
        }
        std::string name = fmt::format("vpn-worker-{}", i);
        // The body keeps its own copy of the name, since the original is moved into spawn
        // afterwards. The receiver moves into the body, and the worker object is built only when
        // the body runs.
        auto body = [name, receiver = std::move(receivers[i]), resolver = std::shared_ptr<dns::Resolver>(stack.resolver),
                     routing = stack.routing, connections = stack.connections,
                     tun_context = std::move(tun_context)]() mutable {
            runtime::run_runtime_thread(name, [&] {
                return worker::WorkerThread::run(std::make_unique<worker::WorkerThread>(
                    std::move(receiver), std::move(resolver), std::move(routing), std::move(connections),
                    std::move(tun_context)));
            });
        };
        stack.worker_threads_.push_back(
            EngineThread::spawn(std::move(name), kEngineThreadStack, "failed to spawn thread", std::move(body)));
    }

    if (tun) {
        auto udp = udp::TunUdpThread::spawn(udp::TunUdpThreadParts{
            .datagrams = std::move(*udp_datagrams),
            .writer = tun->writer,
            .packet_info = tun->packet_info,
            .routing = stack.routing,
            .fake_map = stack.fake_dns_map,
            .fake_dns = tun_dns,
        });
        // The workers already run at this point; the stack's destructor closes their channels and
        // joins them before the caller sees the error.
        if (!udp) {
            return std::unexpected(udp.error());
        }
        stack.tun_udp_.emplace(std::move(*udp));
        // Started after the workers and the UDP thread, so that the packets the readers dispatch
        // have a receiver at work.
        stack.tun_readers_.emplace(tun::TunReaders::start(std::move(tun->readers), std::move(tun->packet_channel),
                                                          stack.tun_dispatcher_, tun->packet_info));
    }

    // The socket has been listening since bind, so clients that came earlier wait in the kernel's
    // backlog and are accepted now.
    if (stack.listener_) {
        stack.listener_->start(http_proxy::HttpProxyAllocator(stack.workers, stack.worker_load));
    }
    return stack;
}

VpnStack::~VpnStack() {
    // The listener goes first, with its senders; then the TUN readers, so that nothing new
    // enters the dispatcher. Closing the worker channels ends the workers (the dispatcher
    // holds senders of them too); once they are joined the dispatcher's last holder is this
    // handle, and dropping it ends the UDP thread. The record cleaner goes last.
    listener_.reset();
    tun_readers_.reset();
    fake_dns_servers_.reset();
    // All channels are closed before the first join, so the workers wind down side by side.
    // Clearing worker_threads_ does the joining, through EngineThread's destructor; without the
    // close it would wait for workers that have not been told to end.
    for (auto& worker : workers) {
        worker.close();
    }
    workers.clear();
    worker_threads_.clear();
    tun_dispatcher_.reset();
    tun_udp_.reset();
    cleaner_.reset();
}

}  // namespace vpn_stack
