/*
 * Serves framed JSON requests on a Unix socket from one background thread and records what
 * arrives. `serve` accepts one client at a time and hands it to `serve_client`, which reads a
 * frame, gets a reply from the test's handler or from `contract_reply`, records the frame, then
 * sends, delays, holds or drops. `mutex_` guards the state shared with the test's threads, and
 * `changed_` wakes the waiting calls when frames or events are added. `write_mutex_` is separate
 * and keeps whole frames apart, since held replies are written from the thread that releases them.
 */
#include "shell/fake_helper/fake_helper.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_helper_ipc/json.hpp"
#include "desktop_helper_ipc/frame.hpp"

namespace shell::fake_helper {
namespace {

using Json = nlohmann::ordered_json;
using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;

// A command type missing from this list is not refused: `contract_reply` falls through to its last
// line and answers with plain success.
bool is_configuration_command(const HelperRequest& request) {
    return std::visit(
        [](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            return std::is_same_v<T, HelperRequest::Snapshot> || std::is_same_v<T, HelperRequest::ImportProfile> ||
                   std::is_same_v<T, HelperRequest::RefreshProfiles> ||
                   std::is_same_v<T, HelperRequest::RefreshRuleSets> ||
                   std::is_same_v<T, HelperRequest::DeleteProfile> ||
                   std::is_same_v<T, HelperRequest::AssignRulesetProxy> ||
                   std::is_same_v<T, HelperRequest::AddRuleset> || std::is_same_v<T, HelperRequest::ImportRuleset> ||
                   std::is_same_v<T, HelperRequest::AddCustomRule> ||
                   std::is_same_v<T, HelperRequest::DeleteCustomRule> ||
                   std::is_same_v<T, HelperRequest::SetNoProxyEntries>;
        },
        request.command);
}

}  // namespace

// The order of the checks decides which error is given: an empty `config_dir` is reported even if
// the request text is also unreadable. The command is taken from the decoded request;
// `frame.method` plays no part.
std::string contract_reply(const Frame& frame, std::uint32_t protocol_version) {
    using desktop_helper_ipc::write_response;
    if (frame.config_dir.empty()) return write_response(HelperResponse::failure("config_dir is empty"));
    auto request = desktop_helper_ipc::read_request(frame.json);
    if (!request) {
        return write_response(
            HelperResponse::failure(fmt::format("failed to decode helper request: {}", request.error().what())));
    }
    std::string_view name = desktop_helper_ipc::command_name(*request);
    if (name == "protocol_version") {
        auto reply = HelperResponse::success("protocol version");
        reply.protocol_version = protocol_version;
        return write_response(reply);
    }
    if (name == "ping") return write_response(HelperResponse::success("direct TUN helper ready").with_status({}));
    if (name == "status") return write_response(HelperResponse::success("status").with_status({}));
    if (name == "test_proxy_latencies") {
        return write_response(HelperResponse::failure("unsupported direct TUN helper request"));
    }
    if (is_configuration_command(*request)) {
        return write_response(HelperResponse::failure("configuration commands are answered by the application"));
    }
    return write_response(HelperResponse::success(std::string(name)));
}

common::Result<std::unique_ptr<FakeHelper>> FakeHelper::start(std::filesystem::path socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, which leaves room for the terminating zero that the zeroed
    // `address` supplies.
    if (socket_path.native().size() >= sizeof address.sun_path) return common::fail("socket path too long");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        // Saved first because `close` may overwrite `errno`.
        int code = errno;
        ::close(fd);
        return common::fail(fmt::format("{}: {}", socket_path.string(), std::strerror(code)));
    }
    // The constructor is private, so `std::make_unique` could not call it.
    return std::unique_ptr<FakeHelper>(new FakeHelper(std::move(socket_path), fd));
}

FakeHelper::FakeHelper(std::filesystem::path path, int listener) : path_(std::move(path)), listener_(listener) {
    thread_ = std::thread([this] { serve(); });
}

// The flag and the shutdowns wake the thread from a blocking read or accept. Both the join and the
// close come after, so the listener's number cannot be reused while the thread still needs it. The
// join also waits for a running handler or reply delay to end.
FakeHelper::~FakeHelper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

void FakeHelper::set_protocol_version(std::uint32_t version) {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
}

// Takes effect with the next frame that is read; a frame already being answered keeps the handler
// copied for it. An empty handler brings back the contract reply.
void FakeHelper::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<Frame> FakeHelper::frames() {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::string> FakeHelper::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

// `count` is the total since the start, not the number of new frames: after three frames, waiting
// for one more means passing 4.
bool FakeHelper::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

bool FakeHelper::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void FakeHelper::release_deferred(bool reverse) {
    std::vector<Held> held;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole list sends each held reply once and leaves `mutex_` free during the
        // writes.
        held.swap(held_);
    }
    if (reverse) std::reverse(held.begin(), held.end());
    for (const auto& reply : held) send(reply.fd, reply.id, reply.json);
}

void FakeHelper::drop_client() {
    std::lock_guard lock(mutex_);
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
}

// The reply travels as a string inside the envelope, not as a nested object, and `id` lets the
// client match it to its request. Bytes that are not valid UTF-8 are replaced, because `dump`
// would otherwise throw.
void FakeHelper::send(int fd, std::uint64_t id, const std::string& json) {
    Json envelope = Json::object();
    envelope["id"] = id;
    envelope["json"] = json;
    std::lock_guard lock(write_mutex_);
    // The client may be gone already; the test looks at what the client saw.
    (void)desktop_helper_ipc::write_frame(fd, envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void FakeHelper::serve() {
    for (int number = 1;; ++number) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                // Cancels the loop's increment, so that client numbers count accepted connections
                // only.
                --number;
                continue;
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Catches a client accepted just as the destructor ran: it was not yet in
            // `client_fd_`, so nothing would have shut it down and the join would wait on its
            // read.
            if (stopping_) {
                ::close(fd);
                return;
            }
            client_fd_ = fd;
            events_.push_back(fmt::format("connect {}", number));
        }
        changed_.notify_all();
        serve_client(fd, number);
        {
            std::lock_guard lock(mutex_);
            // Cleared before the descriptor is closed, so `drop_client` cannot shut down a number
            // that has since been reused.
            client_fd_ = -1;
            // Held replies of a client that left go nowhere.
            std::erase_if(held_, [fd](const Held& reply) { return reply.fd == fd; });
            events_.push_back(fmt::format("disconnect {}", number));
        }
        {
            // Waits for a frame that `release_deferred` may be writing from another thread.
            std::lock_guard lock(write_mutex_);
            ::close(fd);
        }
        changed_.notify_all();
    }
}

void FakeHelper::serve_client(int fd, int number) {
    while (true) {
        auto payload = desktop_helper_ipc::read_frame(fd);
        if (!payload) return;
        Frame frame;
        frame.connection = number;
        // Text that does not parse gives a discarded value, not an exception; the frame is still
        // recorded, with id 0 and empty fields.
        Json envelope = Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
        if (envelope.is_object()) {
            frame.id = envelope.value("id", std::uint64_t{0});
            frame.method = envelope.value("method", std::string());
            frame.config_dir = envelope.value("config_dir", std::string());
            frame.json = envelope.value("json", std::string());
        }
        Handler handler;
        std::uint32_t version = 0;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock but called outside it, so a handler may itself call `frames`
            // or `set_handler`. The current frame is not yet in the list at that point.
            handler = handler_;
            version = protocol_version_;
        }
        Reply reply = handler ? handler(frame) : Reply{contract_reply(frame, version)};
        {
            // A frame is seen together with its held reply, so a test that waits for the
            // frames and then releases the held replies releases every one of them.
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            if (reply.defer) held_.push_back({fd, frame.id, reply.json});
        }
        // Sent before the reply, so a test can wake up while the client is still waiting for its
        // answer.
        changed_.notify_all();
        if (reply.drop) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        // Reading goes on while the reply is held, which lets later requests be answered first.
        if (reply.defer) continue;
        // Sleeps on the serving thread, so the client's following frames are delayed as well.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        send(fd, frame.id, reply.json);
    }
}

}  // namespace shell::fake_helper
