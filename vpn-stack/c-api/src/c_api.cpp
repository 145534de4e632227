// The exported C functions. Every entry point catches everything: no exception crosses the
// boundary, a failure is false, NULL or an error string.
#include "vpn_stack/c_api/vpn_stack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "vpn_config/store/config_manager.hpp"
#include "vpn_stack/c_api/ffi_tun.hpp"
#include "vpn_stack/c_api/socket_table.hpp"
#include "vpn_stack/crash_record/crash_record.hpp"
#include "vpn_stack/crash_record/events_log.hpp"
#include "vpn_stack/diagnostics/diagnose_capnp.hpp"
#include "vpn_stack/engine/engine.hpp"

// What a running engine needs between calls. events_log is empty when the start named no usable
// directory, and tun_sender is empty when TUN is off. Members are destroyed in reverse order, so
// this sender goes before the engine.
struct VpnStackHandle {
    vpn_stack::VpnStack engine;
    std::optional<std::string> events_log;
    std::optional<runtime::Sender<zbytes::Bytes>> tun_sender;
};

namespace {

using vpn_stack::crash_record::append_external_event;
using vpn_stack::ffi::vpn_stack_noop_tun_read;
using vpn_stack::ffi::vpn_stack_noop_tun_write;

// Loopback unless the host names an address: an open proxy on every interface would relay
// anyone on the network.
constexpr const char* kDefaultHttpHost = "127.0.0.1";

// A required text argument: "{label} is null" or "{label} is not valid utf8: {detail}".
common::Result<std::string> c_string_arg(const char* value, std::string_view label) {
    // This test must come first, because building a string_view from a null pointer is undefined.
    if (!value) {
        return common::fail(fmt::format("{} is null", label));
    }
    std::string_view text(value);
    if (auto valid = common::check_utf8(text); !valid) {
        return common::fail(fmt::format("{} is not valid utf8: {}", label, valid.error().message));
    }
    // Returns a copy, so the result doesn't depend on how long the caller keeps its buffer.
    return std::string(text);
}

// An optional text argument: NULL or blank is none.
common::Result<std::optional<std::string>> optional_arg(const char* value, std::string_view label) {
    if (!value) {
        return std::optional<std::string>();
    }
    auto text = c_string_arg(value, label);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (common::trim_white_space(*text).empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*text));
}

// Copies the message into malloc memory, because vpn_stack_string_free releases it with free.
// Embedded NULs become blanks so that a C reader doesn't stop early: the three bytes a, NUL, b
// come out as "a b" in a 4-byte buffer.
char* error_to_c_string(std::string text) {
    std::replace(text.begin(), text.end(), '\0', ' ');
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

// Accepts address literals only; no name is looked up, so "localhost" is an error. IPv4 is tried
// before IPv6.
common::Result<runtime::SocketAddr> listen_address(const char* host_arg, std::uint16_t port) {
    auto host = optional_arg(host_arg, "http server host");
    if (!host) {
        return std::unexpected(host.error());
    }
    const std::string text = host->value_or(kDefaultHttpHost);
    // Sixteen bytes fit either family; an IPv4 address fills just the first four.
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        return runtime::SocketAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        return runtime::SocketAddr::v6(bytes, port);
    }
    return common::fail(fmt::format("http server host is not a valid ip address: {}", "invalid IP address syntax"));
}

// The outcome of checking a C configuration: the part that is moved into the engine, and the
// sender that the handle keeps for vpn_stack_push_tun_packet.
struct StartPlan {
    vpn_stack::Config config;
    std::optional<runtime::Sender<zbytes::Bytes>> tun_sender;
};

common::Result<StartPlan> plan_start(const VpnStackConfig& c) {
    StartPlan plan;
    auto listen = listen_address(c.http_host, c.http_port);
    if (!listen) {
        return std::unexpected(listen.error());
    }
    if (c.tun_enabled) {
        // The default writer counts as missing and is recognised by its address. Taking
        // vpn_stack_config_default and setting only tun_enabled therefore fails here.
        if (c.tun_write == nullptr || c.tun_write == &vpn_stack_noop_tun_write) {
            return common::fail("tun write_fn is required when tun is enabled");
        }
        // Both sources of inbound packets, the reader thread and the push function, send into this
        // one channel; the engine gets its receiver.
        auto [sender, receiver] = runtime::unbounded<zbytes::Bytes>();
        // A read callback is optional. With NULL or the default one no thread is started, and
        // packets arrive only through vpn_stack_push_tun_packet.
        if (c.tun_read != nullptr && c.tun_read != &vpn_stack_noop_tun_read) {
            // The thread gets a copy of the sender, since the original is moved into the plan
            // below.
            if (auto spawned = vpn_stack::ffi::spawn_ffi_tun_reader(c.tun_read, c.tun_context, sender); !spawned) {
                return std::unexpected(spawned.error());
            }
        }
        vpn_stack::TunSettings tun;
        tun.packet_channel.emplace(std::move(receiver));
        tun.writer = std::make_shared<vpn_stack::ffi::FfiTunPacketWriter>(c.tun_write, c.tun_context);
        tun.packet_info = false;
        plan.config.tun.emplace(std::move(tun));
        plan.config.tun_enabled = true;
        plan.tun_sender.emplace(std::move(sender));
    }
    auto config_dir = optional_arg(c.config_dir, "config dir");
    if (!config_dir) {
        return std::unexpected(config_dir.error());
    }
    if (c.ss_enabled) {
        auto host = c_string_arg(c.ss_server_host, "ss server host");
        if (!host) return std::unexpected(host.error());
        auto password = c_string_arg(c.ss_password, "password");
        if (!password) return std::unexpected(password.error());
        auto obfs_host = optional_arg(c.ss_obfs_host, "obfs host");
        if (!obfs_host) return std::unexpected(obfs_host.error());
        plan.config.routing.kind = vpn_stack::RoutingMode::Shadowsocks{std::move(*host), c.ss_server_port,
                                                                       std::move(*password), std::move(*obfs_host),
                                                                       c.ss_obfs};
    } else {
        plan.config.routing.kind = vpn_stack::RoutingMode::Database{};
    }
    // Runs before the next line moves the directory out, and after the argument checks, so a
    // configuration refused above doesn't install the reporter.
    vpn_stack::crash_record::install_crash_reporter(*config_dir);
    plan.config.config_dir = std::move(*config_dir);
    plan.config.http_proxy_listen = *listen;
    plan.config.http_proxy_enabled = true;
    return plan;
}

// The default directory isn't worked out here: without a named directory there is no log path.
std::optional<std::string> events_log_for(const std::optional<std::string>& config_dir) {
    if (!config_dir) return std::nullopt;
    return (std::filesystem::path(*config_dir) / vpn_stack::crash_record::kEventsLogFileName).string();
}

// The events log of a start: the configuration directory when it is usable text.
std::optional<std::string> start_events_log(const char* config_dir) {
    // Text that isn't valid UTF-8 just means no log at this point. plan_start reads the same
    // argument again and turns it into the error that ends the start.
    auto dir = optional_arg(config_dir, "config dir");
    return dir ? events_log_for(*dir) : std::nullopt;
}

// Moves the bytes into malloc memory that outlives this call, to be released by
// vpn_stack_free_diagnose_bytes. *out is assigned last, so a failed allocation leaves the caller's
// struct as it was. An empty result is a success with a null pointer and zero length and capacity.
bool hand_out(std::vector<std::uint8_t> bytes, VpnStackBytes* out) {
    VpnStackBytes result{nullptr, bytes.size(), 0};
    if (!bytes.empty()) {
        result.data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
        if (!result.data) return false;
        std::memcpy(result.data, bytes.data(), bytes.size());
        result.capacity = bytes.size();
    }
    *out = result;
    return true;
}

// Runs the body of an exported function and turns any exception into false. Code placed outside
// the body isn't covered, so work that may throw belongs inside it.
template <class Body>
bool guarded(Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return false;
    }
}

// Starts from the engine's defaults and replaces the URL only when one is given. Options are
// returned even when the URL is not valid UTF-8; ok is false then, and the caller must test it
// before using them.
vpn_stack::url_test::UrlTestOptions url_test_options(const char* url, std::uint64_t timeout_ms, std::size_t parallel,
                                                     bool& ok) {
    auto options = vpn_stack::url_test::UrlTestOptions::defaults();
    auto given = optional_arg(url, "url");
    ok = given.has_value();
    if (ok && *given) {
        options.url = std::move(**given);
    }
    // Raises a timeout of 0 to 1 ms. The explicit template argument is needed because the two
    // values have different integer types.
    options.timeout = std::chrono::milliseconds(std::max<std::uint64_t>(timeout_ms, 1));
    options.parallel = parallel;
    return options;
}

// The store functions' common order: the directory, the crash reporter, the store, the rest.
template <class Op>
common::Result<void> with_store(const char* config_dir, Op op) {
    auto dir = optional_arg(config_dir, "config dir");
    if (!dir) {
        return std::unexpected(dir.error());
    }
    vpn_stack::crash_record::install_crash_reporter(*dir);
    auto manager = vpn_config::ConfigManager::open(*dir ? std::optional<std::filesystem::path>(**dir) : std::nullopt);
    if (!manager) {
        return std::unexpected(manager.error());
    }
    // The manager is a local of this function, so op must finish its work with it before returning
    // and keep no reference.
    return op(*manager);
}

// NULL means success. Otherwise the caller owns the message and frees it with
// vpn_stack_string_free.
template <class Op>
char* store_error(const char* config_dir, Op op) noexcept {
    try {
        auto result = with_store(config_dir, op);
        return result ? nullptr : error_to_c_string(result.error().message);
    } catch (const std::exception& error) {
        return error_to_c_string(error.what());
    } catch (...) {
        return error_to_c_string("unexpected failure");
    }
}

// Takes the same path as store_error but drops the reason, for callers that need only a yes or no.
template <class Op>
bool store_ok(const char* config_dir, Op op) noexcept {
    try {
        return with_store(config_dir, op).has_value();
    } catch (...) {
        return false;
    }
}

// name and url in order, then the store call; its id is not reported.
template <class Call>
auto add_link(const char* name, const char* url, const char* url_label, Call call) {
    // Captures the pointers, not the text, so this closure has to run within the C call that
    // created it. The arguments are checked when the store is already open: a bad directory is
    // reported first, then the name, then the URL.
    return [=](vpn_config::ConfigManager& manager) -> common::Result<void> {
        auto n = c_string_arg(name, "name");
        if (!n) return std::unexpected(n.error());
        auto u = c_string_arg(url, url_label);
        if (!u) return std::unexpected(u.error());
        auto added = call(manager, *n, *u);
        if (!added) return std::unexpected(added.error());
        return {};
    };
}

// The label appears in the argument errors, such as "ss url is null".
auto add_ss(const char* name, const char* url) {
    return add_link(name, url, "ss url", [](auto& m, const std::string& n, const std::string& u) { return m.add_ss_url(n, u); });
}
auto add_hysteria2(const char* name, const char* url) {
    return add_link(name, url, "hysteria2 url",
                    [](auto& m, const std::string& n, const std::string& u) { return m.add_hysteria2_url(n, u); });
}
auto add_profile(const char* name, const char* url) {
    return add_link(name, url, "subscribe url",
                    [](auto& m, const std::string& n, const std::string& u) { return m.add_profile(n, u); });
}

// Refreshes the stored profiles one by one and stops at the first failure. If the second of three
// fails, the first stays refreshed and the third isn't tried.
common::Result<void> refresh_all(vpn_config::ConfigManager& manager) {
    auto profiles = manager.list_profiles_by_kind(vpn_config::ProfileKind::Profile);
    if (!profiles) return std::unexpected(profiles.error());
    for (const auto& profile : *profiles) {
        if (auto refreshed = manager.refresh_profile(profile.id); !refreshed) {
            return refreshed;
        }
    }
    return {};
}

}  // namespace

extern "C" {

// Gives a configuration that listens on loopback with TUN and the fixed upstream off. The
// callbacks are the no-op functions that plan_start recognises by address, and the host string is
// static, so the caller has nothing to free.
VpnStackConfig vpn_stack_config_default(void) {
    VpnStackConfig config{};
    config.http_host = kDefaultHttpHost;
    config.http_port = 8080;
    config.config_dir = nullptr;
    config.tun_enabled = false;
    config.tun_context = nullptr;
    config.tun_read = &vpn_stack_noop_tun_read;
    config.tun_write = &vpn_stack_noop_tun_write;
    config.ss_enabled = false;
    config.ss_server_host = nullptr;
    config.ss_server_port = 0;
    config.ss_password = nullptr;
    config.ss_reserved = true;
    config.ss_obfs = false;
    config.ss_obfs_host = nullptr;
    return config;
}

VpnStackHandle* vpn_stack_start(const VpnStackConfig* config) {
    if (!config) {
        return nullptr;
    }
    // Declared outside the try block so that the handler below can still log to it.
    std::optional<std::string> events_log;
    try {
        events_log = start_events_log(config->config_dir);
        // Written before the configuration is checked, so a refused start leaves both its request
        // and its reason in the log.
        append_external_event(events_log, "INFO", "lifecycle", "vpn_stack_start requested");
        auto plan = plan_start(*config);
        if (!plan) {
            append_external_event(events_log, "ERROR", "lifecycle", "vpn_stack_start failed", plan.error().message);
            return nullptr;
        }
        // Copied now because the next statement moves the whole configuration into the engine, and
        // the handle's log path is built from it afterwards.
        const std::optional<std::string> config_dir = plan->config.config_dir;
        auto engine = vpn_stack::vpn_start(std::move(plan->config));
        if (!engine) {
            append_external_event(events_log, "ERROR", "lifecycle", "vpn_stack_start failed", engine.error().message);
            return nullptr;
        }
        auto* handle = new VpnStackHandle{std::move(*engine), events_log_for(config_dir), std::move(plan->tun_sender)};
        append_external_event(events_log, "INFO", "lifecycle", "vpn_stack_start completed");
        return handle;
    } catch (const std::exception& error) {
        append_external_event(events_log, "ERROR", "lifecycle", "vpn_stack_start failed", error.what());
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

// NULL is accepted. The handle is gone afterwards, and nothing here waits for other calls, so the
// host must make sure none is still using it.
void vpn_stack_free(VpnStackHandle* handle) {
    if (!handle) {
        return;
    }
    try {
        // Logged first, since the log path is stored in the handle that is about to be deleted.
        append_external_event(handle->events_log, "INFO", "lifecycle", "vpn_stack_free requested");
        delete handle;
    } catch (...) {
    }
}

bool vpn_stack_push_tun_packet(VpnStackHandle* handle, const uint8_t* data, size_t len, void* release_context,
                               VpnStackReleaseFn release) {
    // The buffer stays the host's unless it is really handed over.
    if (!handle || !release || (data == nullptr && len != 0)) {
        // Returns before the buffer is wrapped, so release is not called on this path. A null
        // pointer is accepted with length 0.
        return false;
    }
    return guarded([&] {
        // From here the packet object owns the buffer, and its destruction calls release. The cast
        // is needed because the factory takes a mutable pointer.
        auto packet = zbytes::Bytes::from_raw_parts(const_cast<std::uint8_t*>(data), len, release_context, release);
        if (!handle->tun_sender) {
            return false;  // dropping the packet gives it back
        }
        return handle->tun_sender->try_send(std::move(packet)).has_value();
    });
}

// Passes the host's notice of a changed network to the engine; the request is logged before the
// engine acts on it.
bool vpn_stack_network_changed(VpnStackHandle* handle) {
    if (!handle) return false;
    return guarded([&] {
        append_external_event(handle->events_log, "INFO", "network", "network_changed requested");
        handle->engine.network_changed();
        return true;
    });
}

bool vpn_stack_device_sleep(VpnStackHandle* handle) {
    if (!handle) return false;
    return guarded([&] {
        append_external_event(handle->events_log, "INFO", "device", "device sleep");
        handle->engine.device_sleep();
        return true;
    });
}

// A refused reload is logged with the engine's message, but the host sees only false.
bool vpn_stack_reload_config(VpnStackHandle* handle) {
    if (!handle) return false;
    return guarded([&] {
        append_external_event(handle->events_log, "INFO", "command", "reload config requested");
        auto reloaded = handle->engine.reload_config();
        if (!reloaded) {
            append_external_event(handle->events_log, "ERROR", "command", "reload config failed",
                                  reloaded.error().message);
            return false;
        }
        append_external_event(handle->events_log, "INFO", "command", "reload config completed");
        return true;
    });
}

bool vpn_stack_set_dns_servers(VpnStackHandle* handle, const char* servers) {
    if (!handle) return false;
    return guarded([&] {
        auto text = optional_arg(servers, "dns servers");
        if (!text) return false;
        std::vector<std::string> list;
        if (*text) {
            std::string_view rest = **text;
            for (;;) {
                const auto comma = rest.find(',');
                const std::string_view item = common::trim_white_space(rest.substr(0, comma));
                if (!item.empty()) list.emplace_back(item);
                // Must leave the loop before remove_prefix: npos + 1 wraps to 0, so the same text
                // would be read again without end.
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        handle->engine.set_dns_servers(list);
        append_external_event(handle->events_log, "INFO", "network", "dns servers changed",
                              list.empty() ? std::string("none") : fmt::format("{}", fmt::join(list, ",")));
        return true;
    });
}

bool vpn_stack_set_preferred_interface(VpnStackHandle* handle, const char* name) {
    if (!handle) return false;
    return guarded([&] {
        auto text = optional_arg(name, "preferred interface");
        if (!text) return false;
        // The name is passed on untrimmed; NULL or blank text arrives as an empty optional.
        handle->engine.set_preferred_interface(*text);
        append_external_event(handle->events_log, "INFO", "network", "preferred interface changed",
                              text->value_or("none"));
        return true;
    });
}

bool vpn_stack_diagnose_connections(VpnStackHandle* handle, VpnStackBytes* out) {
    if (!handle || !out) return false;
    return guarded([&] { return hand_out(vpn_stack::diagnose_capnp::diagnose_connections_bytes(handle->engine), out); });
}

bool vpn_stack_diagnose_fake_dns(VpnStackHandle* handle, VpnStackBytes* out) {
    if (!handle || !out) return false;
    return guarded([&] { return hand_out(vpn_stack::diagnose_capnp::diagnose_fake_dns_bytes(handle->engine), out); });
}

bool vpn_stack_diagnose_traffic_stats(VpnStackHandle* handle, VpnStackBytes* out) {
    if (!handle || !out) return false;
    return guarded(
        [&] { return hand_out(vpn_stack::diagnose_capnp::diagnose_traffic_stats_bytes(handle->engine), out); });
}

// Lists the sockets of the whole process, not just the engine's. The handle is required but not
// otherwise used.
bool vpn_stack_diagnose_sockets(VpnStackHandle* handle, VpnStackBytes* out) {
    if (!handle || !out) return false;
    return guarded([&] {
        auto sockets = vpn_stack::ffi::read_own_sockets();
        if (!sockets) {
            // "get_sockets_info failed: {}" is not passed on.
            return false;
        }
        // The argument is the size of the first segment in 8-byte words, so 8 KiB; the builder
        // adds segments when a longer list needs them.
        capnp::MallocMessageBuilder message(1024);
        // A Cap'n Proto list gets its length when it is created and can't grow, so the sockets are
        // collected first.
        auto entries = message.initRoot<diagnose_schema::SocketList>().initEntries(
            static_cast<unsigned>(sockets->size()));
        for (std::size_t i = 0; i < sockets->size(); ++i) {
            auto entry = entries[static_cast<unsigned>(i)];
            const auto& socket = (*sockets)[i];
            entry.setProtocol(socket.protocol);
            entry.setLocalAddress(socket.local_address);
            entry.setRemoteAddress(socket.remote_address);
            entry.setState(socket.state);
        }
        return hand_out(vpn_stack::diagnose_capnp::write_message(message), out);
    });
}

bool vpn_stack_diagnose_url_test(VpnStackHandle* handle, const char* url, uint64_t timeout_ms, size_t parallel,
                                 VpnStackBytes* out) {
    if (!handle || !out) return false;
    return guarded([&] {
        bool ok = false;
        const auto options = url_test_options(url, timeout_ms, parallel, ok);
        if (!ok) return false;
        auto bytes = vpn_stack::diagnose_capnp::diagnose_url_test_all_bytes(handle->engine, options);
        // A failed test run gives false here before hand_out is reached, so *out stays unchanged.
        return bytes && hand_out(std::move(*bytes), out);
    });
}

bool vpn_stack_diagnose_url_test_proxy(VpnStackHandle* handle, const char* url, int64_t proxy_id, uint64_t timeout_ms,
                                       VpnStackBytes* out) {
    if (!handle || !out) return false;
    return guarded([&] {
        bool ok = false;
        // Only one proxy is tested, so the parallel count is fixed at 1.
        const auto options = url_test_options(url, timeout_ms, 1, ok);
        if (!ok) return false;
        auto bytes = vpn_stack::diagnose_capnp::diagnose_url_test_proxy_bytes(handle->engine, proxy_id, options);
        return bytes && hand_out(std::move(*bytes), out);
    });
}

// Capacity 0 marks a result that owns no memory. The struct isn't cleared, so it must be passed
// only once for each result.
void vpn_stack_free_diagnose_bytes(VpnStackBytes* bytes) {
    if (bytes && bytes->data && bytes->capacity != 0) {
        std::free(bytes->data);
    }
}

bool vpn_stack_add_hysteria2_url(const char* config_dir, const char* name, const char* url) {
    return store_ok(config_dir, add_hysteria2(name, url));
}

char* vpn_stack_add_hysteria2_url_error(const char* config_dir, const char* name, const char* url) {
    return store_error(config_dir, add_hysteria2(name, url));
}

bool vpn_stack_add_ss_url(const char* config_dir, const char* name, const char* url) {
    return store_ok(config_dir, add_ss(name, url));
}

char* vpn_stack_add_ss_url_error(const char* config_dir, const char* name, const char* url) {
    return store_error(config_dir, add_ss(name, url));
}

char* vpn_stack_add_trojan_url_error(const char* config_dir, const char* name, const char* url) {
    return store_error(config_dir,
                       add_link(name, url, "trojan url",
                                [](auto& m, const std::string& n, const std::string& u) { return m.add_trojan_url(n, u); }));
}

// Unlike the add functions it takes no text besides the directory; the store's own error becomes
// the returned string.
char* vpn_stack_delete_manual_proxy_error(const char* config_dir, int64_t proxy_id) {
    return store_error(config_dir,
                       [proxy_id](vpn_config::ConfigManager& manager) { return manager.delete_manual_proxy(proxy_id); });
}

bool vpn_stack_download_profile(const char* config_dir, const char* name, const char* url) {
    return store_ok(config_dir, add_profile(name, url));
}

char* vpn_stack_download_profile_error(const char* config_dir, const char* name, const char* url) {
    return store_error(config_dir, add_profile(name, url));
}

bool vpn_stack_refresh_profiles(const char* config_dir) { return store_ok(config_dir, refresh_all); }

char* vpn_stack_refresh_profiles_error(const char* config_dir) { return store_error(config_dir, refresh_all); }

// The operation does nothing: opening the store is the whole work, and its success is the result.
bool vpn_stack_init_config_dir(const char* config_dir) {
    return store_ok(config_dir, [](vpn_config::ConfigManager&) { return common::Result<void>(); });
}

// free ignores NULL, so the NULL that an _error function returns on success may be passed too.
void vpn_stack_string_free(char* s) { std::free(s); }

}  // extern "C"
