#include "helper_service/service/service.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "common/owned_fd.hpp"
#include "desktop_helper/codec/codec.hpp"
#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "desktop_helper/logging/logging.hpp"
#include "desktop_helper_ipc/paths.hpp"
#include "desktop_helper_ipc/frame.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "helper_service/platform/recovery.hpp"
#include "helper_service/service/refusal_log.hpp"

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

// A frame must come whole within this of its first byte, and the first frame must begin
// within this of the connection: a client that says nothing, or trickles its bytes, would
// otherwise hold the one session for ever.
constexpr auto kFrameWait = std::chrono::seconds(10);
// How long the session may take to end (and clean up) once its client is gone or SIGTERM
// came; past it the changes in the journal are undone without it and the process ends.
constexpr auto kCleanUpWait = std::chrono::seconds(30);

void serve_session(int connection, const Peer& peer, const PeerPolicy& policy) {
    using Kind = desktop_helper_ipc::FrameFailure::Kind;
    desktop_helper_ipc::FrameDeadline deadline{kFrameWait, std::chrono::steady_clock::now() + kFrameWait};
    while (true) {
        auto frame = desktop_helper_ipc::read_frame(connection, deadline);
        deadline.first_byte_by.reset();
        if (!frame) {
            if (frame.error().kind == Kind::NoFrame) {
                LOG_WARN(kLogTarget, "closed a client that sent no request within {} s pid={} uid={}",
                         kFrameWait.count(), peer.pid, peer.uid);
            } else if (frame.error().kind == Kind::Slow) {
                LOG_WARN(kLogTarget, "closed a client whose request did not arrive whole within {} s pid={} uid={}",
                         kFrameWait.count(), peer.pid, peer.uid);
            } else {
                LOG_INFO(kLogTarget, "client session ended: {}", frame.error().text());
            }
            return;
        }
        if (auto same = recheck_peer(peer, policy); !same) {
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

// The socket's directory, created (0755) when missing. Neither it nor any directory on its
// path may be a symbolic link, and it must be root's and writable by no one else: the
// socket's path may lie in a directory anyone may write (TARVO_HELPER_SOCKET), where another
// user could put a link to a root-only directory, or a directory of their own, in its place.
common::Result<common::OwnedFd> open_socket_directory(const std::filesystem::path& dir) {
    std::filesystem::path where = dir;
    if (!where.has_filename() && where.has_relative_path()) where = where.parent_path();  // "a/b/" is "a/b"
    const bool root = !where.has_relative_path();
    const std::filesystem::path parent = root ? where : where.has_parent_path() ? where.parent_path() : ".";
    const std::string name = root ? "." : where.filename().string();
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    common::OwnedFd above(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how)));
    if (!above.valid()) {
        if (errno == ELOOP) return common::fail(fmt::format("{}: its path goes through a symbolic link", parent.string()));
        return common::fail(fmt::format("{}: {}", parent.string(), std::strerror(errno)));
    }
    if (::mkdirat(above.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return common::fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    }
    // Without O_DIRECTORY a link is opened as itself, so it can be named as one.
    common::OwnedFd opened(::openat(above.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0) {
        return common::fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) return common::fail(fmt::format("{} is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return common::fail(fmt::format("{} is not a directory", dir.string()));
    if (st.st_uid != 0) return common::fail(fmt::format("{} is not owned by root", dir.string()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return common::fail(fmt::format("{} is writable by group or others", dir.string()));
    }
    return opened;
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

    // The directory is pinned by a descriptor and the socket bound through it, so nothing
    // is resolved by name twice; the socket gets its mode from the creation mask at bind.
    const std::filesystem::path path = desktop_helper_ipc::helper_socket_path();
    const std::string name = path.filename().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // "/proc/self/fd/<descriptor>/" comes before the name.
    if (name.empty() || name == "." || name == ".." || 32 + name.size() >= sizeof address.sun_path) {
        return common::fail(fmt::format("{}: unusable socket path", path.string()));
    }
    auto dir = open_socket_directory(path.parent_path().empty() ? "." : path.parent_path());
    if (!dir) return std::unexpected(dir.error());
    // The kernel follows the descriptor's link to the very directory it holds, not a name.
    const std::string bound = fmt::format("/proc/self/fd/{}/{}", dir->get(), name);
    std::strcpy(address.sun_path, bound.c_str());
    struct stat existing {};
    if (::fstatat(dir->get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlinkat(dir->get(), name.c_str(), 0);  // a stale socket of an earlier helper
    }
    common::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return common::fail(fmt::format("socket: {}", std::strerror(errno)));
    // Any local user may connect (0666); the helper itself decides whom it serves.
    const mode_t mask = ::umask(0111);
    const int bound_result = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bind_errno = errno;
    ::umask(mask);
    if (bound_result != 0 || ::listen(fd.get(), 16) != 0) {
        int code = bound_result != 0 ? bind_errno : errno;
        return common::fail(fmt::format("{}: {}", path.string(), std::strerror(code)));
    }
    return fd.release();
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
    RefusalLog refusals([](const std::string& line) { LOG_WARN(kLogTarget, "{}", line); });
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
        // Woken for the clean-up's deadline or the next summary of refusals, whichever is first.
        std::optional<std::chrono::steady_clock::time_point> wake = refusals.next_summary();
        if (clean_up_deadline && (!wake || *clean_up_deadline < *wake)) wake = clean_up_deadline;
        int timeout = -1;
        if (wake) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG_ERROR(kLogTarget, "poll failed: {}", std::strerror(errno));
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        refusals.write_due(now);
        if (ready == 0 && clean_up_deadline && now >= *clean_up_deadline) {
            refusals.write_all();
            abandon_session();
        }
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
        // Refusals are summarised per uid: any local user may connect, in a loop.
        const ucred cred = peer_credentials(connection).value_or(ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)});
        if (session_connection >= 0) {
            refusals.refused(cred.uid,
                             fmt::format("refused a client pid={} uid={}: a session is being served", cred.pid, cred.uid),
                             std::chrono::steady_clock::now());
            ::close(connection);
            continue;
        }
        auto peer = check_peer(connection, policy);
        if (!peer) {
            refusals.refused(cred.uid, fmt::format("refused a client: {}", peer.error().what()),
                             std::chrono::steady_clock::now());
            ::close(connection);
            continue;
        }
        LOG_INFO(kLogTarget, "client accepted pid={} uid={} gid={}", peer->pid, peer->uid, peer->gid);
        desktop_helper::set_client_identity(desktop_helper::ClientIdentity{peer->uid, peer->gid, peer->groups});
        session_connection = connection;
        session = std::thread([connection, session_done, &policy, accepted = std::move(*peer)] {
            serve_session(connection, accepted, policy);
            zev_desktop_helper_client_disconnected();
            ::close(accepted.pidfd);
            ::eventfd_write(session_done, 1);
        });
    }
    if (session.joinable()) session.join();
    if (session_connection >= 0) ::close(session_connection);
    refusals.write_all();
    spdlog::default_logger()->flush();
    return 0;
}

}  // namespace helper_service
