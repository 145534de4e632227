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

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "desktop_helper/logging/logging.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop_helper {
namespace {

constexpr const char* TARGET = "desktop_helper";

constexpr std::string_view CONTAINS_NUL = R"({"ok":false,"message":"helper response contains NUL"})";

std::atomic<bool> g_client_known{false};
std::atomic<uid_t> g_client_uid{0};

// Created by the first request that decodes; never destroyed.
std::once_flag g_state_once;
std::mutex g_state_mutex;
std::atomic<HelperState*> g_state{nullptr};

char* to_c_string(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) std::abort();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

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
    if (out.find('\0') != std::string::npos) return std::string(CONTAINS_NUL);
    return out;
}

// The commands that the application answers itself from its own store. The root helper
// must not read files or URLs on a client's behalf, so it refuses them.
bool is_configuration_command(const HelperRequest& request) {
    using R = HelperRequest;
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

HelperResponse dispatch(HelperState& state, const HelperRequest& request) {
    using R = HelperRequest;
    if (is_configuration_command(request)) {
        return HelperResponse::failure(
            fmt::format("{} is a configuration command: the application answers it, not the root helper",
                        desktop_helper_ipc::command_name(request)));
    }
    if (std::holds_alternative<R::Ping>(request.command)) return status_response(state, "direct TUN helper ready");
    if (std::holds_alternative<R::Status>(request.command)) return status_response(state, "status");
    if (std::holds_alternative<R::ProtocolVersion>(request.command)) {
        auto reply = HelperResponse::success("protocol version");
        reply.protocol_version = desktop_helper_ipc::PROTOCOL_VERSION;
        return reply;
    }
    return HelperResponse::failure("unsupported direct TUN helper request");
}

std::string answer(const char* config_dir, const char* request_json) {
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

    auto request = read_helper_request(text);
    if (!request) {
        return encode(HelperResponse::failure(fmt::format("failed to decode helper request: {}", request.error().what())));
    }
    if (!g_client_known.load(std::memory_order_acquire)) {
        return encode(HelperResponse::failure("config_dir is not usable: the helper has no client"));
    }
    auto checked = validate_config_dir(dir, g_client_uid.load(std::memory_order_acquire));
    if (!checked) {
        LOG_WARN(TARGET, "refused config_dir {}: {}", dir, checked.error().what());
        return encode(HelperResponse::failure(fmt::format("config_dir is not usable: {}", checked.error().what())));
    }

    std::call_once(g_state_once, [&] { g_state.store(new HelperState{std::string(dir)}); });
    HelperResponse reply;
    {
        std::lock_guard lock(g_state_mutex);
        HelperState& state = *g_state.load();
        if (same_directory(state.config_dir, dir)) {
            reply = dispatch(state, *request);
        } else if (!state.runtime_present()) {
            state.config_dir = std::string(dir);
            reply = dispatch(state, *request);
        } else {
            reply = HelperResponse::failure(
                fmt::format("helper runtime is already running with config dir {}; stop it before switching to {}",
                            state.config_dir, dir));
        }
    }
    return encode(reply);
}

// The process's arguments as a list of quoted strings.
std::string process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> quoted;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        std::string literal;
        write_json_string(common::utf8_lossy(all.substr(start, end - start)), literal);
        quoted.push_back(std::move(literal));
        start = end + 1;
    }
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

HelperStatus HelperState::status() const {
    // No local proxy engine and no TUN device exist yet in this helper.
    return HelperStatus{routes_installed, false, system_proxy_enabled, std::nullopt};
}

HelperResponse status_response(const HelperState& state, std::string message) {
    return HelperResponse::success(std::move(message)).with_status(state.status());
}

void set_client_identity(uid_t uid) {
    g_client_uid.store(uid, std::memory_order_release);
    g_client_known.store(true, std::memory_order_release);
}

common::Result<std::filesystem::path> validate_config_dir(std::string_view path, uid_t owner) {
    if (!path.starts_with('/')) return common::fail("not an absolute path");
    std::vector<std::string> components;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") return common::fail("\"..\" components are not allowed");
        if (!part.empty() && part != ".") components.emplace_back(part);
        start = end + 1;
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return common::fail(fmt::format("/: {}", std::strerror(errno)));
    std::filesystem::path reached = "/";
    for (const auto& part : components) {
        reached /= part;
        int next = ::openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int open_errno = errno;
        ::close(fd);
        if (next < 0) {
            if (open_errno == ENOENT) return common::fail(fmt::format("{} does not exist", reached.string()));
            return common::fail(fmt::format("{}: {}", reached.string(), std::strerror(open_errno)));
        }
        fd = next;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return common::fail(fmt::format("{}: {}", reached.string(), std::strerror(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
            ::close(fd);
            return common::fail(fmt::format("{} is a symbolic link", reached.string()));
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            return common::fail(fmt::format("{} is not a directory", reached.string()));
        }
    }
    struct stat st {};
    int stat_result = ::fstat(fd, &st);
    ::close(fd);
    if (stat_result != 0) return common::fail(fmt::format("{}: cannot be read", reached.string()));
    if (st.st_uid != owner) {
        return common::fail(fmt::format("{} is not owned by the client's user (uid {})", reached.string(), owner));
    }
    return reached;
}

bool same_directory(std::string_view a, std::string_view b) {
    auto components = [](std::string_view text) {
        std::vector<std::string_view> out;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view part = text.substr(start, end - start);
            if (!part.empty() && part != ".") out.push_back(part);
            start = end + 1;
        }
        return out;
    };
    return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

}  // namespace desktop_helper

extern "C" {

void zev_desktop_helper_record_boot(void) {
    auto boot = desktop_helper::logging::record_boot_time();
    std::string line = fmt::format("zev desktop helper: process started pid={} at {}\n", ::getpid(),
                                   desktop_helper::logging::system_time_debug(boot));
    std::fwrite(line.data(), 1, line.size(), stderr);
    desktop_helper::logging::init_helper_logging();
    LOG_INFO(desktop_helper::TARGET, "helper main entered pid={} args={}", ::getpid(),
             desktop_helper::process_arguments());
}

void zev_desktop_helper_session_opened(const char* config_dir) {
    desktop_helper::logging::init_helper_logging();
    std::string_view dir = config_dir == nullptr ? std::string_view() : std::string_view(config_dir);
    if (!common::is_valid_utf8(dir)) dir = {};
    LOG_INFO(desktop_helper::TARGET, "helper session opened pid={} config_dir={}", ::getpid(), dir);
}

char* zev_desktop_helper_request_json(const char* config_dir, const char* request_json) {
    desktop_helper::logging::init_helper_logging();
    std::string reply = desktop_helper::answer(config_dir, request_json);
    return desktop_helper::to_c_string(reply);
}

void zev_desktop_helper_client_disconnected(void) {
    desktop_helper::logging::init_helper_logging();
    LOG_INFO(desktop_helper::TARGET, "helper client disconnected");
    auto* existing = desktop_helper::g_state.load();
    if (existing == nullptr) return;
    std::lock_guard lock(desktop_helper::g_state_mutex);
    auto& state = *existing;
    // Every step runs and ignores the failure of the others. The engines, the TUN device,
    // its routes and tunnel DNS and the system proxy are undone here once they exist.
    state.system_proxy_enabled = false;
    state.routes_installed = false;
    state.dns_installed = false;
}

void zev_desktop_helper_string_free(char* reply) {
    std::free(reply);
}

}  // extern "C"
