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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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
#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/recovery.hpp"

namespace helper_service {
namespace {

using Json = nlohmann::ordered_json;
namespace platform = helper_service::platform;

constexpr const char* kLogTarget = "helper_service";
constexpr std::string_view kSessionOpen = R"({"ok":true,"message":"session open"})";

std::string envelope(const Json& id, std::string inner) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["json"] = std::move(inner);
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A reply too long for one frame becomes a failed reply: sending nothing would end the session.
std::string envelope_reply(const Json& id, std::string inner) {
    std::string frame = envelope(id, std::move(inner));
    if (frame.size() <= desktop_helper_ipc::kMaxFrameBytes) return frame;
    std::string failed;
    desktop_helper::write_helper_response(
        desktop_helper::HelperResponse::failure(fmt::format("helper reply over {} bytes", desktop_helper_ipc::kMaxFrameBytes)), failed);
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

// The first frame must come soon: a client that connects and says nothing would otherwise
// hold the one session for ever.
constexpr auto kFirstFrameWait = std::chrono::seconds(10);
// How long the session may take to end (and clean up) once its client is gone or SIGTERM
// came; past it the changes in the journal are undone without it and the process ends.
constexpr auto kCleanUpWait = std::chrono::seconds(30);

void set_receive_timeout(int connection, std::chrono::seconds wait) {
    timeval limit{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void serve_session(int connection, const Peer& peer) {
    set_receive_timeout(connection, kFirstFrameWait);
    bool first = true;
    while (true) {
        auto frame = desktop_helper_ipc::read_frame(connection);
        if (!frame) {
            if (first && frame.error().kind == desktop_helper_ipc::FrameFailure::Kind::Io &&
                (frame.error().os_error == EAGAIN || frame.error().os_error == EWOULDBLOCK)) {
                LOG_WARN(kLogTarget, "closed a client that sent no request within {} s pid={} uid={}",
                         kFirstFrameWait.count(), peer.pid, peer.uid);
            } else {
                LOG_INFO(kLogTarget, "client session ended: {}", frame.error().text());
            }
            return;
        }
        if (first) set_receive_timeout(connection, std::chrono::seconds(0));
        first = false;
        if (auto same = recheck_peer(peer); !same) {
            LOG_WARN(kLogTarget, "ended the session of pid={} uid={}: {}", peer.pid, peer.uid, same.error().what());
            return;
        }
        auto sent = desktop_helper_ipc::write_frame(connection, answer_frame(*frame));
        if (!sent) {
            LOG_INFO(kLogTarget, "client session ended: {}", sent.error().text());
            return;
        }
    }
}

// The session thread did not end in time (a request stuck in the kernel, say): what the
// journal holds is undone from here, and the process ends without it.
[[noreturn]] void abandon_session() {
    LOG_ERROR(kLogTarget, "the session did not end within {} s; undoing the recorded changes without it",
              kCleanUpWait.count());
    const auto report = platform::undo_previous_changes(*platform::ChangeJournal::system());
    for (const auto& error : report.errors) LOG_ERROR(kLogTarget, "cannot undo: {}", error);
    spdlog::default_logger()->flush();
    std::_Exit(1);
}

}  // namespace

std::string answer_frame(std::string_view frame) {
    // The envelope is flat: nested values are dropped while parsing, never built. A key given
    // twice refuses the frame: which of the two would count is no one's guess to make.
    std::set<std::string> keys;
    std::optional<std::string> duplicate;
    auto flat = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
            if (!keys.insert(parsed.get<std::string>()).second && !duplicate) duplicate = parsed.get<std::string>();
        }
        return !(depth >= 2 && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start));
    };
    Json envelope = Json::parse(frame, flat, /*allow_exceptions=*/false);
    if (envelope.is_discarded()) return frame_error(nullptr, "not valid JSON");
    if (duplicate) return frame_error(nullptr, fmt::format("duplicate key {}", Json(*duplicate).dump()));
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
        return envelope_reply(*id, std::string(kSessionOpen));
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

common::Result<int> listening_socket() {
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

    // Made safely in any directory, even one others may write: the directory is pinned by a
    // descriptor and everything below happens through it, and the socket gets its mode from
    // the creation mask at bind, so nothing is changed by path afterwards.
    const std::filesystem::path path = desktop_helper_ipc::helper_socket_path();
    const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    const std::string name = path.filename().string();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return common::fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    }
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return common::fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    const std::string bound = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || bound.size() >= sizeof address.sun_path) {
        ::close(dir_fd);
        return common::fail(fmt::format("{}: unusable socket path", path.string()));
    }
    std::strcpy(address.sun_path, bound.c_str());
    struct stat existing {};
    if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlinkat(dir_fd, name.c_str(), 0);  // a stale socket of an earlier helper
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::close(dir_fd);
        return common::fail(fmt::format("socket: {}", std::strerror(errno)));
    }
    // Any local user may connect (0666); the helper itself decides whom it serves.
    const mode_t mask = ::umask(0111);
    const int bound_result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bind_errno = errno;
    ::umask(mask);
    ::close(dir_fd);
    if (bound_result != 0 || ::listen(fd, 16) != 0) {
        int code = bound_result != 0 ? bind_errno : errno;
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
    // Once the client is gone the session only cleans up: a new client waits in the backlog
    // for the next helper instead of being refused by this one.
    bool accepting = true;
    std::optional<std::chrono::steady_clock::time_point> clean_up_deadline;
    auto ending = [&] {
        accepting = false;
        if (!clean_up_deadline) clean_up_deadline = std::chrono::steady_clock::now() + kCleanUpWait;
    };

    while (true) {
        std::vector<pollfd> fds = {{signals, POLLIN, 0}, {session_done, POLLIN, 0}};
        const std::size_t listener_at = fds.size();
        if (accepting) fds.push_back({listener, POLLIN, 0});
        const std::size_t client_at = fds.size();
        if (session_connection >= 0 && accepting) fds.push_back({session_connection, POLLRDHUP, 0});
        int timeout = -1;
        if (clean_up_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*clean_up_deadline -
                                                                              std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR(kLogTarget, "poll failed: {}", std::strerror(errno));
            break;
        }
        if (ready == 0 && clean_up_deadline) abandon_session();
        if (fds[1].revents != 0) break;
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            ssize_t ignored = ::read(signals, &info, sizeof info);
            (void)ignored;
            LOG_INFO(kLogTarget, "stopping on signal {}", info.ssi_signo);
            if (session_connection < 0) break;
            if (!stopping) ::shutdown(session_connection, SHUT_RDWR);  // the session thread cleans up
            stopping = true;
            ending();
        }
        if (client_at < fds.size() && fds[client_at].revents != 0) ending();
        if (!accepting || listener_at >= fds.size() || fds[listener_at].revents == 0) continue;
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                LOG_WARN(kLogTarget, "accept failed: {}", std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        if (session_connection >= 0) {
            ucred cred{};
            socklen_t size = sizeof cred;
            ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size);
            LOG_WARN(kLogTarget, "refused a client pid={} uid={}: a session is being served", cred.pid, cred.uid);
            ::close(connection);
            continue;
        }
        auto peer = check_peer(connection, policy);
        if (!peer) {
            LOG_WARN(kLogTarget, "refused a client: {}", peer.error().what());
            ::close(connection);
            continue;
        }
        LOG_INFO(kLogTarget, "client accepted pid={} uid={} gid={}", peer->pid, peer->uid, peer->gid);
        desktop_helper::set_client_identity(desktop_helper::ClientIdentity{peer->uid, peer->gid, peer->groups});
        session_connection = connection;
        session = std::thread([connection, session_done, accepted = std::move(*peer)] {
            serve_session(connection, accepted);
            zev_desktop_helper_client_disconnected();
            ::close(accepted.pidfd);
            ::eventfd_write(session_done, 1);
        });
    }
    if (session.joinable()) session.join();
    if (session_connection >= 0) ::close(session_connection);
    spdlog::default_logger()->flush();
    return 0;
}

}  // namespace helper_service
