#include "helper_service/service/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "desktop_helper/logging/logging.hpp"
#include "desktop_helper_ipc/paths.hpp"
#include "desktop_helper_ipc/frame.hpp"

namespace helper_service {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* TARGET = "helper_service";
constexpr std::string_view SESSION_OPEN = R"({"ok":true,"message":"session open"})";

std::string envelope(const Json& id, std::string inner) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["json"] = std::move(inner);
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A reply too long for one frame becomes a failed reply: sending nothing would end the session.
std::string envelope_reply(const Json& id, std::string inner) {
    std::string frame = envelope(id, std::move(inner));
    if (frame.size() <= desktop_helper_ipc::MAX_FRAME_BYTES) return frame;
    std::string failed;
    desktop_helper::write_helper_response(
        desktop_helper::HelperResponse::failure(fmt::format("helper reply over {} bytes", desktop_helper_ipc::MAX_FRAME_BYTES)), failed);
    return envelope(id, std::move(failed));
}

std::string frame_error(const Json& id, std::string_view why) {
    std::string inner;
    desktop_helper::write_helper_response(
        desktop_helper::HelperResponse::failure(fmt::format("invalid helper frame: {}", why)), inner);
    return envelope_reply(id, std::move(inner));
}

// A text member: absent or null is none (the core answers that), a string is taken, anything
// else refuses the frame.
common::Result<std::optional<std::string>> text_member(const Json& envelope, const char* key) {
    auto found = envelope.find(key);
    if (found == envelope.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return common::fail(fmt::format("\"{}\" must be a string", key));
    const auto& text = found->get_ref<const std::string&>();
    // The core takes C strings: a NUL would cut the text short.
    if (text.find('\0') != std::string::npos) return common::fail(fmt::format("\"{}\" contains NUL", key));
    return std::optional<std::string>(text);
}

void serve_session(int connection) {
    while (true) {
        auto frame = desktop_helper_ipc::read_frame(connection);
        if (!frame) {
            LOG_INFO(TARGET, "client session ended: {}", frame.error().text());
            return;
        }
        auto sent = desktop_helper_ipc::write_frame(connection, answer_frame(*frame));
        if (!sent) {
            LOG_INFO(TARGET, "client session ended: {}", sent.error().text());
            return;
        }
    }
}

}  // namespace

std::string answer_frame(std::string_view frame) {
    // The envelope is flat: nested values are dropped while parsing, never built.
    auto flat = [](int depth, Json::parse_event_t event, Json&) {
        return !(depth >= 2 && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start));
    };
    Json envelope = Json::parse(frame, flat, /*allow_exceptions=*/false);
    if (envelope.is_discarded()) return frame_error(nullptr, "not valid JSON");
    if (!envelope.is_object()) return frame_error(nullptr, "not a JSON object");
    auto id = envelope.find("id");
    if (id == envelope.end() || !id->is_number_integer()) return frame_error(nullptr, "\"id\" must be an integer");
    auto method = envelope.find("method");
    if (method == envelope.end() || !method->is_string()) return frame_error(*id, "\"method\" must be a string");
    auto config_dir = text_member(envelope, "config_dir");
    if (!config_dir) return frame_error(*id, config_dir.error().what());
    const char* dir = *config_dir ? (*config_dir)->c_str() : nullptr;

    if (*method == "open_session") {
        zev_desktop_helper_session_opened(dir);
        return envelope_reply(*id, std::string(SESSION_OPEN));
    }
    if (*method == "request") {
        auto json = text_member(envelope, "json");
        if (!json) return frame_error(*id, json.error().what());
        char* reply = zev_desktop_helper_request_json(dir, *json ? (*json)->c_str() : nullptr);
        std::string text(reply);
        zev_desktop_helper_string_free(reply);
        return envelope_reply(*id, std::move(text));
    }
    return frame_error(*id, fmt::format("unknown method {}", method->dump()));
}

common::Result<int> listening_socket(std::optional<gid_t> group) {
    const char* listen_pid = std::getenv("LISTEN_PID");
    const char* listen_fds = std::getenv("LISTEN_FDS");
    if (listen_pid != nullptr && listen_fds != nullptr && std::atol(listen_pid) == ::getpid()) {
        int count = std::atoi(listen_fds);
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        if (count != 1) return common::fail(fmt::format("expected one socket from systemd, got {}", count));
        constexpr int fd = 3;
        int type = 0;
        int listening = 0;
        socklen_t size = sizeof type;
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
        size = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
        if (type != SOCK_STREAM || listening == 0) return common::fail("the socket from systemd is no listening stream");
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }

    std::filesystem::path path = desktop_helper_ipc::helper_socket_path();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) return common::fail(fmt::format("{}: path too long", path.string()));
    std::strcpy(address.sun_path, path.c_str());
    std::error_code error;
    if (!std::filesystem::exists(path.parent_path(), error)) {
        if (::mkdir(path.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
            return common::fail(fmt::format("{}: {}", path.parent_path().string(), std::strerror(errno)));
        }
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(fmt::format("socket: {}", std::strerror(errno)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0660) != 0 || ::chown(path.c_str(), 0, group.value_or(0)) != 0 || ::listen(fd, 16) != 0) {
        int code = errno;
        ::close(fd);
        return common::fail(fmt::format("{}: {}", path.string(), std::strerror(code)));
    }
    return fd;
}

int run_service(int listener, const PeerPolicy& policy) {
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    int session_done = ::eventfd(0, EFD_CLOEXEC);
    std::thread session;
    int session_connection = -1;
    bool stopping = false;

    while (true) {
        pollfd fds[] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}, {session_done, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR(TARGET, "poll failed: {}", std::strerror(errno));
            break;
        }
        if (fds[2].revents != 0) break;
        if (fds[1].revents != 0) {
            signalfd_siginfo info{};
            ssize_t ignored = ::read(signals, &info, sizeof info);
            (void)ignored;
            LOG_INFO(TARGET, "stopping on signal {}", info.ssi_signo);
            if (session_connection < 0) break;
            if (!stopping) ::shutdown(session_connection, SHUT_RDWR);  // the session thread cleans up
            stopping = true;
        }
        if (fds[0].revents == 0) continue;
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                LOG_WARN(TARGET, "accept failed: {}", std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        if (session_connection >= 0) {
            ucred cred{};
            socklen_t size = sizeof cred;
            ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size);
            LOG_WARN(TARGET, "refused a client pid={} uid={}: a session is being served", cred.pid, cred.uid);
            ::close(connection);
            continue;
        }
        auto peer = check_peer(connection, policy);
        if (!peer) {
            LOG_WARN(TARGET, "refused a client: {}", peer.error().what());
            ::close(connection);
            continue;
        }
        LOG_INFO(TARGET, "client accepted pid={} uid={} gid={}", peer->pid, peer->uid, peer->gid);
        desktop_helper::set_client_identity(peer->uid);
        desktop_helper::logging::set_log_reader_group(peer->gid);
        session_connection = connection;
        session = std::thread([connection, session_done] {
            serve_session(connection);
            zev_desktop_helper_client_disconnected();
            ::eventfd_write(session_done, 1);
        });
    }
    if (session.joinable()) session.join();
    if (session_connection >= 0) ::close(session_connection);
    spdlog::default_logger()->flush();
    return 0;
}

}  // namespace helper_service
