// The helper core's entry points and the request path: argument checks, decoding, the
// configuration directory check, the one state lock, the command table, encoding.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "common/log.hpp"
#include "common/log_value.hpp"
#include "common/utf8.hpp"
#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper/core/client_files.hpp"
#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "desktop_helper/logging/logging.hpp"
#include "desktop_helper_ipc/response.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/recovery.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "helper_service/platform/tun_dns.hpp"
#include "vpn_config/database/database.hpp"
#include "log_targets.hpp"

namespace desktop_helper {
namespace {

// Takes a request from C strings to a malloc'ed JSON reply: arguments are checked, the JSON is
// decoded, the directory is opened as the client, and `dispatch` picks the handler. The client
// identity has to be set first, since a request without one is refused. The first request whose
// directory is accepted builds the `HelperState`; later requests, the route monitor's callback and
// the disconnect call share it under `g_state_mutex`. The boot entry point undoes changes left by
// an earlier helper, so it belongs ahead of the first request.
constexpr std::string_view kContainsNul = R"({"ok":false,"message":"helper response contains NUL"})";

// The one client of this process, set when it is accepted.
std::mutex g_client_mutex;
std::optional<ClientIdentity> g_client;

// Hands out a copy, so the lock is not held during the file access that follows. Empty until
// `set_client_identity` has run.
std::optional<ClientIdentity> current_client() {
    std::lock_guard lock(g_client_mutex);
    return g_client;
}

// Every read-only open of a store in this process goes through here: the file is read as
// the client, and SQLite gets those bytes, never a path.
common::Result<std::shared_ptr<const vpn_config::sqlite::Image>> read_store_as_client(
    const std::filesystem::path& db_path) {
    auto client = current_client();
    if (!client) return common::fail("the helper has no client");
    return read_client_store(db_path, *client);
}

// Created by the first request that decodes; never destroyed.
std::once_flag g_state_once;
// Guards what `g_state` points to. The pointer itself is atomic, so the route monitor and the
// disconnect call can see whether a state exists before they touch the lock.
std::mutex g_state_mutex;
std::atomic<HelperState*> g_state{nullptr};

namespace platform = helper_service::platform;

// Set before the client is accepted; the client's own settings otherwise.
std::mutex g_proxy_settings_mutex;
std::optional<std::filesystem::path> g_proxy_settings_dir;

// Uses malloc because `zev_desktop_helper_string_free` releases the reply with free. One byte is
// added for the terminator, so a text of 11 bytes takes 12. Running out of memory ends the
// process, so the result is never null.
char* to_c_string(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) std::abort();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// Builds the failure object by hand for calls refused before anything is decoded. The message goes
// through the JSON string writer, which supplies the quotes that the literal prefix leaves out.
std::string argument_error(std::string_view message) {
    std::string out = R"({"ok":false,"message":)";
    write_json_string(message, out);
    out.push_back('}');
    return out;
}

// The writer has no failure of its own; a NUL byte in the text would cut a C string short.
std::string encode(const HelperResponse& response) {
    std::string out;
    out.reserve(128);
    write_helper_response(response, out);
    if (out.find('\0') != std::string::npos) return std::string(kContainsNul);
    return out;
}

// The commands that the application answers itself from its own store. The root helper
// must not read files or URLs on a client's behalf, so it refuses them.
bool is_configuration_command(const HelperRequest& request) {
    using R = HelperRequest;
    // The test looks only at the type of the command held. A command type added to the variant
    // answers false here until it is also put in this list.
    return std::visit(
        []<class C>(const C&) {
            return std::is_same_v<C, R::Snapshot> || std::is_same_v<C, R::ImportProfile> ||
                   std::is_same_v<C, R::RefreshProfiles> || std::is_same_v<C, R::RefreshRuleSets> ||
                   std::is_same_v<C, R::DeleteProfile> || std::is_same_v<C, R::AssignRulesetProxy> ||
                   std::is_same_v<C, R::AddRuleset> || std::is_same_v<C, R::ImportRuleset> ||
                   std::is_same_v<C, R::AddCustomRule> || std::is_same_v<C, R::DeleteCustomRule> ||
                   std::is_same_v<C, R::SetNoProxyEntries>;
        },
        request.command);
}

// Runs with `g_state_mutex` held by `answer`, so handlers may change the state without locking.
HelperResponse dispatch(HelperState& state, const HelperRequest& request) {
    using R = HelperRequest;
    // Tested first so that these commands get a refusal that names them; further down they would
    // fall into the general "unsupported" branch.
    if (is_configuration_command(request)) {
        return HelperResponse::failure(
            fmt::format("{} is a configuration command: the application answers it, not the root helper",
                        desktop_helper_ipc::command_name(request)));
    }
    // The branch is chosen at compile time for each command type. A type without a branch still
    // compiles and ends in the failure reply at the bottom, so a new command needs its own line
    // here.
    return std::visit(
        [&]<class C>(const C& command) -> HelperResponse {
            if constexpr (std::is_same_v<C, R::Ping>) {
                return status_response(state, "direct TUN helper ready");
            } else if constexpr (std::is_same_v<C, R::Status>) {
                return status_response(state, "status");
            } else if constexpr (std::is_same_v<C, R::ProtocolVersion>) {
                auto reply = HelperResponse::success("protocol version");
                reply.protocol_version = desktop_helper_ipc::kProtocolVersion;
                return reply;
            } else if constexpr (std::is_same_v<C, R::SetSystemProxy>) {
                return handle_set_system_proxy(state, command.enabled);
            } else if constexpr (std::is_same_v<C, R::StartTun>) {
                return start_tun(state);
            } else if constexpr (std::is_same_v<C, R::StopTun>) {
                return stop_tun(state);
            } else if constexpr (std::is_same_v<C, R::NetworkChanged>) {
                return handle_network_changed(state);
            } else if constexpr (std::is_same_v<C, R::ReloadConfig>) {
                return handle_reload_config(state);
            } else if constexpr (std::is_same_v<C, R::TrafficStats>) {
                return handle_traffic_stats(state);
            } else if constexpr (std::is_same_v<C, R::Connections>) {
                return handle_connections(state);
            } else if constexpr (std::is_same_v<C, R::FakeDnsCount>) {
                return handle_fake_dns_count(state);
            } else if constexpr (std::is_same_v<C, R::FakeDns>) {
                return handle_fake_dns(state);
            } else if constexpr (std::is_same_v<C, R::DnsServers>) {
                return handle_dns_servers(state);
            } else if constexpr (std::is_same_v<C, R::TestProxyLatencies>) {
                return handle_test_proxy_latencies(state);
            } else {
                return HelperResponse::failure("unsupported direct TUN helper request");
            }
        },
        request.command);
}

// What a killed or crashed helper left on the machine is undone before the first request.
void prepare_machine() {
    const auto journal = platform::ChangeJournal::system();
    // Errors are only logged: a change that can't be undone does not keep the helper from
    // starting.
    const auto report = platform::undo_previous_changes(*journal);
    for (const auto& undone : report.undone) LOG_WARN(kLogTarget, "undid {} left by an earlier helper", undone);
    for (const auto& error : report.errors) LOG_ERROR(kLogTarget, "cannot undo a change of an earlier helper: {}", error);
}

// The client user's desktop proxy settings (or those `use_proxy_settings_at` chose); none
// when the user has no desktop session to find them in.
std::shared_ptr<platform::SystemProxyBackend> system_proxy_backend_for(const ClientIdentity& client) {
    // An environment still empty at the end means that neither source gave a target, and the
    // function then returns null.
    platform::GsettingsTarget target;
    {
        std::lock_guard lock(g_proxy_settings_mutex);
        if (g_proxy_settings_dir) {
            const std::string dir = g_proxy_settings_dir->string();
            // Both directory variables point at the chosen directory and the keyfile backend keeps
            // settings in a file below it, so the user's real desktop settings are not touched.
            target.env = {{"HOME", dir}, {"XDG_CONFIG_HOME", dir}, {"PATH", "/usr/bin:/bin"}, {"GSETTINGS_BACKEND", "keyfile"}};
        } else if (auto user = platform::GnomeProxyBackend::target_for_user(client.uid)) {
            target = std::move(*user);
        } else {
            LOG_WARN(kLogTarget, "no desktop proxy settings for uid {}: {}", client.uid, user.error().what());
        }
    }
    if (target.env.empty()) return nullptr;
    return std::make_shared<platform::GnomeProxyBackend>(std::move(target), platform::ChangeJournal::system());
}

// Called once, inside the `call_once` in `answer`. The proxy backend is therefore fixed by the
// client of that first request; setting another identity or settings directory afterwards does not
// replace it.
HelperState* make_state(std::string_view dir, const ClientIdentity& client) {
    auto* state = new HelperState{std::string(dir)};
    state->system_proxy_backend = system_proxy_backend_for(client);
    state->tun_dns_backend = platform::make_default_tun_dns_backend(platform::ChangeJournal::system());
    return state;
}

std::string answer(const char* config_dir, const char* request_json) {
    // The null checks come before the string views are made, because building a view from a null
    // pointer is undefined.
    if (config_dir == nullptr) return argument_error("config_dir is null");
    if (request_json == nullptr) return argument_error("request_json is null");
    std::string_view dir(config_dir);
    if (auto utf8 = common::check_utf8(dir); !utf8) {
        return argument_error(fmt::format("config_dir is not valid UTF-8: {}", utf8.error().what()));
    }
    if (dir.empty()) return argument_error("config_dir is empty");
    std::string_view text(request_json);
    if (auto utf8 = common::check_utf8(text); !utf8) {
        return argument_error(fmt::format("request_json is not valid UTF-8: {}", utf8.error().what()));
    }

    // Decoding comes before the client and directory checks, so malformed JSON gets the decode
    // error whatever the directory is.
    auto request = read_helper_request(text);
    if (!request) {
        return encode(HelperResponse::failure(fmt::format("failed to decode helper request: {}", request.error().what())));
    }
    auto client = current_client();
    if (!client) return encode(HelperResponse::failure("config_dir is not usable: the helper has no client"));
    // Repeated for every request, and before the state is created, so a refused directory never
    // ends up in the state. Only the verdict is used: the state keeps the path as the client
    // spelled it.
    auto checked = validate_config_dir(dir, *client);
    if (!checked) {
        // The reason repeats the part of the path that was reached.
        LOG_WARN(kLogTarget, "refused config_dir {}: {}", common::log::quoted(dir),
                 common::log::quoted(checked.error().what()));
        return encode(HelperResponse::failure(fmt::format("config_dir is not usable: {}", checked.error().what())));
    }

    // Requests that arrive together wait here until the first has stored the state, so the load
    // below never gives null.
    std::call_once(g_state_once, [&] { g_state.store(make_state(dir, *client)); });
    HelperResponse reply;
    {
        // Held for the whole command, so commands run one at a time.
        std::lock_guard lock(g_state_mutex);
        HelperState& state = *g_state.load();
        // Spelling does not matter: with "/a/b" in the state, a request for "/a//b/." counts as
        // the same directory and the stored text stays.
        if (same_directory(state.config_dir, dir)) {
            reply = dispatch(state, *request);
        } else if (!state.runtime_present()) {
            // The directory may change only while no runtime is present, since an engine gets its
            // directory when it starts and would otherwise keep serving the old one.
            state.config_dir = std::string(dir);
            reply = dispatch(state, *request);
        } else {
            reply = HelperResponse::failure(
                fmt::format("helper runtime is already running with config dir {}; stop it before switching to {}",
                            state.config_dir, dir));
        }
    }
    // The reply is a local value, so it is encoded after the state lock is released.
    return encode(reply);
}

// The process's arguments as a list of quoted strings.
std::string process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> quoted;
    std::size_t start = 0;
    while (start < all.size()) {
        // Each argument ends with a NUL byte. For the bytes a, NUL, NUL, b, NUL the loop yields
        // "a", an empty string and "b", so empty arguments stay visible. A last argument without
        // its NUL runs to the end of the data.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        std::string literal;
        // Arguments may hold any bytes, so invalid UTF-8 is replaced before the text is quoted.
        write_json_string(common::utf8_lossy(all.substr(start, end - start)), literal);
        quoted.push_back(std::move(literal));
        start = end + 1;
    }
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

// The event is logged even when there is no state yet or the lock is busy; only the handling is
// skipped then.
void on_route_monitor_event(const platform::DefaultRouteEvent& event) {
    HelperState* state = g_state.load();
    LOG_WARN(kLogTarget, "default route changed by another component type={} new_if_index={}", event.type,
             event.interface_index);
    if (state == nullptr) return;
    // Never waits: the request that stops the monitor holds the lock while it joins this thread.
    std::unique_lock lock(g_state_mutex, std::try_to_lock);
    // The event is dropped, not queued. This happens while any request holds the lock, not just
    // the one that stops the monitor.
    if (!lock.owns_lock()) return;
    route_monitor_event(*state, event);
}

// Read only when the state is created, so a call after the first accepted request has no effect on
// the proxy backend.
void use_proxy_settings_at(const std::filesystem::path& dir) {
    std::lock_guard lock(g_proxy_settings_mutex);
    g_proxy_settings_dir = dir;
}

// The identity is stored before the reader is registered, so a store read that comes through the
// reader finds a client.
void set_client_identity(const ClientIdentity& client) {
    {
        std::lock_guard lock(g_client_mutex);
        g_client = client;
    }
    vpn_config::set_store_image_reader(read_store_as_client);
}

// Takes the group id to be the same number as the user id, with no further groups: uid 1000
// becomes gid 1000. Files that such a user reaches only through another group are then refused.
void set_client_identity(uid_t uid) {
    set_client_identity(ClientIdentity{uid, static_cast<gid_t>(uid), {}});
}

// The descriptor comes back open and owned by the caller. Only the check and the path are wanted
// here, so it is closed at once.
common::Result<std::filesystem::path> validate_config_dir(std::string_view path, const ClientIdentity& client) {
    auto dir = open_client_directory(path, client);
    if (!dir) return std::unexpected(dir.error());
    ::close(dir->fd);
    // This path is rebuilt from the components, so "/a//b/." comes back as "/a/b".
    return dir->path;
}

// Compares text only and does not look at the file system. The leading slash is compared
// separately because `path_components` drops it: "/a" and "a" both give the one component "a".
bool same_directory(std::string_view a, std::string_view b) {
    return a.starts_with('/') == b.starts_with('/') && path_components(a) == path_components(b);
}

}  // namespace desktop_helper

extern "C" {

// The boot time is taken first, and the start line goes straight to standard error because logging
// is not set up yet. Undoing old changes comes last, as it reports through the log.
void zev_desktop_helper_record_boot(void) {
    auto boot = desktop_helper::logging::record_boot_time();
    std::string line = fmt::format("zev desktop helper: process started pid={} at {}\n", ::getpid(),
                                   desktop_helper::logging::system_time_debug(boot));
    std::fwrite(line.data(), 1, line.size(), stderr);
    desktop_helper::logging::init_helper_logging();
    LOG_INFO(desktop_helper::kLogTarget, "helper main entered pid={} args={}", ::getpid(),
             desktop_helper::process_arguments());
    desktop_helper::prepare_machine();
}

// Only writes to the log: it neither checks the directory nor sets the client. A null directory is
// allowed and logged as "null".
void zev_desktop_helper_session_opened(const char* config_dir) {
    desktop_helper::logging::init_helper_logging();
    LOG_INFO(desktop_helper::kLogTarget, "helper session opened pid={} config_dir={}", ::getpid(),
             config_dir == nullptr ? std::string("null") : common::log::quoted(config_dir));
}

// The caller owns the reply and must give it to `zev_desktop_helper_string_free`. Bad arguments,
// null included, also come back as a JSON reply.
char* zev_desktop_helper_request_json(const char* config_dir, const char* request_json) {
    desktop_helper::logging::init_helper_logging();
    std::string reply = desktop_helper::answer(config_dir, request_json);
    return desktop_helper::to_c_string(reply);
}

// Without a state no command has run, so there is nothing to clean up. Otherwise this waits for a
// running request to finish, unlike the route monitor. The state object itself stays allocated.
void zev_desktop_helper_client_disconnected(void) {
    desktop_helper::logging::init_helper_logging();
    LOG_INFO(desktop_helper::kLogTarget, "helper client disconnected");
    auto* existing = desktop_helper::g_state.load();
    if (existing == nullptr) return;
    std::lock_guard lock(desktop_helper::g_state_mutex);
    desktop_helper::clean_up_after_client(*existing);
}

// Accepts null, for which free does nothing.
void zev_desktop_helper_string_free(char* reply) {
    std::free(reply);
}

}  // extern "C"
