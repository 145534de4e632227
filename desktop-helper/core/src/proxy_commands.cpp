// System-proxy mode (the local proxy engine on 127.0.0.1:1289 behind the desktop's proxy
// settings) and the commands that read from or act on whichever engines run. Engines are
// always visited TUN engine first, then the local proxy engine.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_value.hpp"
#include "commands.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/diagnostics/diagnose_capnp.hpp"
#include "vpn_stack/url_test/url_test.hpp"
#include "log_targets.hpp"

namespace desktop_helper {
namespace {

namespace platform = helper_service::platform;
namespace diagnose = vpn_stack::diagnose_capnp;

// Switches the desktop to the local proxy engine and back, and answers diagnostic commands from
// the engines held in the state. Switching on makes sure the engine listens before the desktop
// settings point at it; switching off goes in the reverse order. Traffic figures and connections
// are merged over the running engines, while the other queries ask a single one. Nothing here
// locks: the handlers rely on their caller holding the state lock.
constexpr unsigned kFirstSegmentWords = 1024;

runtime::SocketAddr local_proxy_addr() { return runtime::SocketAddr::v4({127, 0, 0, 1}, platform::system_proxy::kPort); }

// The pointers lead into the state's own optionals, so they are valid only until an engine is
// stopped or replaced. Use them within one command and don't keep them.
std::vector<vpn_stack::VpnStack*> running_engines(HelperState& state) {
    std::vector<vpn_stack::VpnStack*> engines;
    if (state.tun_stack) engines.push_back(&*state.tun_stack);
    if (state.proxy_stack) engines.push_back(&*state.proxy_stack);
    return engines;
}

// Whether the local proxy address can be bound now: the socket is closed again at once.
common::Result<void> try_local_proxy_port() {
    sockaddr_storage storage{};
    const socklen_t length = local_proxy_addr().to_sockaddr(storage);
    common::OwnedFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken. The listen
    // call is part of the test: on Linux, two sockets with this option can both bind one address
    // while neither listens, so a bind alone proves too little.
    if (!socket.valid() || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(socket.get(), 1) != 0) {
        return common::fail(common::IoError::last_os_error().to_string());
    }
    return {};
}

// The local proxy engine, started when none runs; a failure reply otherwise.
std::optional<HelperResponse> ensure_proxy_runtime(HelperState& state) {
    // An empty result means that the engine runs. One already running is kept as it is, and the
    // port trial is skipped, since that engine holds the port itself.
    if (state.proxy_stack) return std::nullopt;
    LOG_INFO(kLogTarget, "ensure proxy runtime config_dir={}", common::log::quoted(state.config_dir));
    if (auto free = try_local_proxy_port(); !free) {
        return HelperResponse::failure(fmt::format("local proxy port {} is unavailable: {}",
                                                   platform::system_proxy::kPort, free.error().what()));
    }
    vpn_stack::Config config;
    // Read-only: the helper runs as root and must not create or migrate the user's store.
    config.routing.kind = vpn_stack::RoutingMode::Database{.read_only = true};
    config.config_dir = state.config_dir;
    config.http_proxy_listen = local_proxy_addr();
    config.http_proxy_enabled = true;
    auto engine = vpn_stack::vpn_start(std::move(config));
    if (!engine) {
        // Another program may take the port between the trial and the engine's own bind.
        return HelperResponse::failure(
            fmt::format("Failed to start the local proxy engine: {}", engine.error().what()));
    }
    // Passes on the upstream the state already holds, so the new engine starts with the same
    // choice as the rest of the helper.
    engine->set_preferred_interface(state.preferred_interface);
    state.proxy_stack.emplace(std::move(*engine));
    command_line(fmt::format("local proxy ready on {}:{}", platform::system_proxy::kHost, platform::system_proxy::kPort));
    return std::nullopt;
}

// The user's no-proxy entries, read without writing the store; none when they can't be read.
std::vector<std::string> no_proxy_exceptions(const std::string& config_dir) {
    std::vector<std::string> values;
    auto store = vpn_config::ConfigManager::open_read_only(config_dir);
    // A store that can't be opened or read gives an empty list and no error, so it does not keep
    // the proxy from being switched on.
    if (!store) return values;
    auto entries = store->list_no_proxy_entries();
    if (!entries) return values;
    for (auto& entry : *entries) values.push_back(std::move(entry.value));
    return values;
}

// Compares with the room left above `a`, because `a + b` would wrap before it could be tested.
// With `a` five below the maximum, adding 5 gives exactly the maximum, and adding 10 is held there
// too.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

HelperResponse handle_set_system_proxy(HelperState& state, bool enabled) {
    if (enabled) {
        // When the engine can't be started, the desktop settings are left alone.
        if (auto failed = ensure_proxy_runtime(state)) return std::move(*failed);
        const auto exceptions = no_proxy_exceptions(state.config_dir);
        // Switching on again while already on keeps the engine but applies the settings anew, with
        // the no-proxy entries as they are now. On an error the flag keeps its old value and the
        // reply carries the current status.
        if (auto on = platform::system_proxy::set_enabled(state.system_proxy_backend.get(), true, exceptions); !on) {
            return HelperResponse::failure(on.error().what()).with_status(state.status());
        }
        state.system_proxy_enabled = true;
        return status_response(state, fmt::format("System proxy set to {}:{}", platform::system_proxy::kHost,
                                                  platform::system_proxy::kPort));
    }
    // The desktop settings are cleared while the engine still runs. If that fails, the early
    // return leaves the engine serving, so programs still sent to the proxy keep their connection.
    if (auto off = platform::system_proxy::set_enabled(state.system_proxy_backend.get(), false, {}); !off) {
        return HelperResponse::failure(off.error().what()).with_status(state.status());
    }
    state.system_proxy_enabled = false;
    if (state.proxy_stack) {
        state.proxy_stack->set_preferred_interface(std::nullopt);
        state.proxy_stack.reset();
    }
    // The upstream fields are shared with TUN mode. They are forgotten together, and only when no
    // routes are installed that still depend on them.
    if (!state.routes_installed) {
        state.preferred_interface.reset();
        state.preferred_interface_index.reset();
        state.preferred_gateway.reset();
    }
    return status_response(state, "System proxy cleared");
}

// Having no engine counts as success. The first failure ends the loop, so when the TUN engine
// can't reload, the local proxy engine is not asked and keeps its configuration.
HelperResponse handle_reload_config(HelperState& state) {
    const auto engines = running_engines(state);
    if (engines.empty()) return HelperResponse::success("Runtime is not running");
    for (auto* engine : engines) {
        if (auto reloaded = engine->reload_config(); !reloaded) return HelperResponse::failure(reloaded.error().what());
    }
    return HelperResponse::success("Config reloaded");
}

HelperResponse handle_traffic_stats(HelperState& state) {
    vpn_stack::connection_table::ConnectionTrafficStats sum;
    for (auto* engine : running_engines(state)) {
        const auto stats = engine->traffic_stats();
        // The sums stop at the largest value, so a huge counter can't wrap round and show up as a
        // small one.
        sum.active_connections = saturating_add(sum.active_connections, stats.active_connections);
        sum.tx_bytes = saturating_add(sum.tx_bytes, stats.tx_bytes);
        sum.rx_bytes = saturating_add(sum.rx_bytes, stats.rx_bytes);
        sum.tx_bps = saturating_add(sum.tx_bps, stats.tx_bps);
        sum.rx_bps = saturating_add(sum.rx_bps, stats.rx_bps);
    }
    return HelperResponse::success("Traffic stats").with_traffic_stats(diagnose::encode_traffic_stats(sum));
}

HelperResponse handle_connections(HelperState& state) {
    std::vector<vpn_stack::connection_table::ConnectionExport> exports;
    // A Cap'n Proto list gets its length when it is created, so the records of all engines are
    // exported and counted before the message is built.
    std::size_t total = 0;
    for (auto* engine : running_engines(state)) {
        exports.push_back(engine->export_connections());
        total += exports.back().records.size();
    }
    // The first segment holds 1024 words of 8 bytes, 8192 bytes in all; a longer list makes the
    // builder add segments.
    capnp::MallocMessageBuilder message(kFirstSegmentWords);
    auto entries = message.initRoot<diagnose_schema::ConnectionList>().initEntries(static_cast<unsigned>(total));
    unsigned next = 0;
    for (const auto& exported : exports) {
        // `next` runs on across the engines: with 3 TUN and 2 proxy records, slots 0 to 2 and then
        // 3 to 4 are filled. Each record goes with the strings of its own export, so the two must
        // not be mixed.
        for (const auto& record : exported.records) diagnose::fill_connection_entry(entries[next++], record, exported.strings);
    }
    return HelperResponse::success("Connections").with_connections(diagnose::write_message(message));
}

// Only the TUN engine is asked; without one the count is 0, even while the local proxy engine
// runs.
HelperResponse handle_fake_dns_count(HelperState& state) {
    auto reply = HelperResponse::success("Fake DNS count");
    reply.fake_dns_count = state.tun_stack ? state.tun_stack->export_fake_dns().size() : 0;
    return reply;
}

HelperResponse handle_fake_dns(HelperState& state) {
    std::vector<fake_dns::FakeDnsSnapshotItem> entries;
    if (state.tun_stack) entries = state.tun_stack->export_fake_dns();
    auto reply = HelperResponse::success("Fake DNS").with_fake_dns(diagnose::encode_fake_dns_list_from_entries(entries));
    // Taken from the same export as the list, so count and list agree.
    reply.fake_dns_count = entries.size();
    return reply;
}

// The answers are not merged: when both engines run, only the TUN engine's servers are reported.
// With no engine the reply is a success with an empty list.
HelperResponse handle_dns_servers(HelperState& state) {
    std::vector<std::string> servers;
    if (state.tun_stack) {
        servers = state.tun_stack->current_dns_servers();
    } else if (state.proxy_stack) {
        servers = state.proxy_stack->current_dns_servers();
    }
    return HelperResponse::success("DNS servers").with_dns_servers(std::move(servers));
}

HelperResponse handle_test_proxy_latencies(HelperState& state) {
    // Each running engine has a loopback listener the tests go through; the first one serves.
    const auto engines = running_engines(state);
    if (engines.empty()) {
        return HelperResponse::failure("proxy latency tests need a running engine: start TUN mode or the system proxy");
    }
    // Runs under the state lock that `answer` holds, so other requests wait until the tests are
    // over. With both engines running, the front one is the TUN engine.
    auto bytes = diagnose::diagnose_url_test_all_bytes(*engines.front(), vpn_stack::url_test::UrlTestOptions::defaults());
    if (!bytes) return HelperResponse::failure(fmt::format("proxy latency test failed: {}", bytes.error().what()));
    return HelperResponse::success("Proxy latencies").with_proxy_latencies(std::move(*bytes));
}

}  // namespace desktop_helper
