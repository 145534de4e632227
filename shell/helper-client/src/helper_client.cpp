/*
 * Carries requests from the caller's thread to a serial queue, which connects if needed, numbers
 * the request, files its completion under that number in the link, arms a timeout and writes the
 * frame. A reader thread per link takes the completion out again when the reply with that number
 * arrives; the timer, a failed write or the end of the stream may take it first, and whoever
 * removes it answers it. The session and the id counter need no lock because they stay on the
 * queue's thread, while the link's table is shared under a mutex. Teardown runs the queue dry,
 * then stops the timer.
 */
#include "shell/helper_client/helper_client.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <semaphore>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "log_targets.hpp"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;


// Runs closures one after another on its own thread; the destructor runs what is queued.
class SerialQueue {
public:
    SerialQueue() : thread_([this] { run(); }) {}
    ~SerialQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        ready_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping. With two closures queued at
            // destruction, both still run and the pass after them returns here.
            if (queue_.empty()) return;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            // Closures run unlocked, so they and other threads can post meanwhile. An exception
            // that escapes a closure would end the process, as it leaves the thread function.
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Must stay the last member: the thread starts in the constructor and uses the mutex, the
    // condition and the queue at once.
    std::thread thread_;
};

// Runs closures at their deadlines on its own thread; what is due after the destructor
// never runs.
class Timer {
public:
    Timer() : thread_([this] { run(); }) {}
    ~Timer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    void post(Clock::time_point deadline, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace(deadline, std::move(work));
        }
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // No predicate is needed on the waits: every wake-up goes round the loop, which looks
            // at stopping_ and the earliest entry afresh.
            if (entries_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            if (Clock::now() < first->first) {
                // A post wakes this wait early. If the thread sleeps towards second 300 and an
                // entry for second 5 arrives, the next pass finds that one first. The key stays
                // valid while unlocked because only this thread erases entries.
                changed_.wait_until(lock, first->first);
                continue;
            }
            auto work = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Ordered by deadline, and a multimap so that two entries with the same deadline are both
    // kept.
    std::multimap<Clock::time_point, std::function<void()>> entries_;
    bool stopping_ = false;
    std::thread thread_;
};

// One socket to the helper with its reader thread and its outstanding requests.
class Link {
public:
    // Takes ownership of a connected descriptor. The reader starts in the body, when all the
    // members it uses have been initialised.
    Link(int fd, std::uint32_t max_frame_bytes) : fd_(fd), max_frame_bytes_(max_frame_bytes) {
        reader_ = std::thread([this] { read_replies(); });
    }

    // Ends the reader (outstanding requests fail with the invalidation text) and closes.
    ~Link() {
        // Set before the shutdown, so that the reader, woken by it, reports an invalidation and
        // not an interruption. The descriptor is closed only after the join, since a number freed
        // earlier could be reused while the reader still reads from it.
        invalidated_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // False when the link closed in the meantime: the caller answers the request itself.
    bool add(std::uint64_t id, std::shared_ptr<OneShotCompletion> completion) {
        // closed_ and pending_ change under one lock: an entry is either in the table before the
        // reader empties it, and is failed there, or is turned away here. None can be left behind
        // in a dead link.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        pending_.emplace(id, std::move(completion));
        return true;
    }

    // Removing the entry hands over the duty to answer it. Reply, timeout and failed send all come
    // through here, so the later ones get null and do nothing.
    std::shared_ptr<OneShotCompletion> take(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        if (found == pending_.end()) return nullptr;
        auto completion = std::move(found->second);
        pending_.erase(found);
        return completion;
    }

    // The helper closed the connection without reading a byte of it: its peer check refused
    // this process (a helper that fails later has read the request).
    bool refused_before_reading() const { return reset_before_reply_; }

    common::Result<void> send(std::string_view frame) {
        // A lock apart from the table's, so the reader can go on matching replies while a long
        // write blocks.
        std::lock_guard lock(write_mutex_);
        auto sent = desktop_helper_ipc::write_frame(fd_, frame, max_frame_bytes_);
        if (sent) return {};
        // Any failed write gives up the whole stream, because a frame cut off half way would leave
        // the other side unable to tell where the next one starts.
        note_reset(sent.error());
        // A broken stream ends the reader too, which fails what is outstanding.
        ::shutdown(fd_, SHUT_RDWR);
        return common::fail(sent.error().text());
    }

private:
    void read_replies() {
        std::string reason;
        while (true) {
            auto frame = desktop_helper_ipc::read_frame(fd_, max_frame_bytes_);
            if (!frame) {
                reason = frame.error().text();
                note_reset(frame.error());
                break;
            }
            auto reply = parse_reply(*frame);
            if (!reply) {
                // A malformed reply ends the link as a read error does: without a usable id, no
                // single request could be failed for it.
                reason = reply.error().what();
                break;
            }
            // Set even when nobody waits for this id any more, because any valid reply proves that
            // the helper accepted the connection.
            answered_ = true;
            // A reply to a request that timed out already is dropped.
            if (auto completion = take(reply->first)) completion->complete(std::move(reply->second));
        }
        // The table is swapped out so that completions run without the lock; they may take their
        // time, and closed_ already keeps new entries out.
        std::map<std::uint64_t, std::shared_ptr<OneShotCompletion>> outstanding;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            outstanding.swap(pending_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        std::string message;
        // Checked first because the client's own shutdown also ends the read and would otherwise
        // be logged as a failure of the helper.
        if (invalidated_) {
            message = "privileged helper connection invalidated";
        } else if (refused_before_reading()) {
            LOG_WARN(kLogTarget, "privileged helper refused the connection ({})", reason);
            message = refused_text();
        } else {
            LOG_WARN(kLogTarget,
                     "privileged helper connection interrupted ({}); the helper starts again on the next request",
                     reason);
            message = fmt::format("privileged helper connection interrupted: {}", reason);
        }
        for (auto& [id, completion] : outstanding) completion->complete(shell_reply(false, message));
    }

    // {"id": N, "json": "<reply>"}; nested values are dropped while parsing, never built.
    static common::Result<std::pair<std::uint64_t, std::string>> parse_reply(std::string_view frame) {
        auto flat = [](int depth, Json::parse_event_t event, Json&) {
            return !(depth >= 2 &&
                     (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start));
        };
        Json reply = Json::parse(frame, flat, /*allow_exceptions=*/false);
        // With exceptions off, a syntax error comes back as a discarded value.
        if (reply.is_discarded() || !reply.is_object()) return common::fail("invalid reply frame: not a JSON object");
        auto id = reply.find("id");
        // Ids are sent as unsigned numbers and must return as such: 7 passes, while -7, 7.0 and
        // "7" are rejected.
        if (id == reply.end() || !id->is_number_unsigned()) return common::fail("invalid reply frame: no \"id\"");
        auto json = reply.find("json");
        if (json == reply.end() || !json->is_string()) return common::fail("invalid reply frame: no \"json\" text");
        return std::pair(id->get<std::uint64_t>(), json->get<std::string>());
    }

    // Unread data at close resets the stream (ECONNRESET), and a write after it fails (EPIPE).
    void note_reset(const desktop_helper_ipc::FrameFailure& failure) {
        // Called from the reader and from a failing send, whichever meets the reset first. After
        // one reply a reset counts as an interruption, so a helper that crashes later is not
        // reported as a refusal.
        if (failure.kind == desktop_helper_ipc::FrameFailure::Kind::Io && !answered_ &&
            (failure.os_error == ECONNRESET || failure.os_error == EPIPE)) {
            reset_before_reply_ = true;
        }
    }

    // Owned by the link and closed in its destructor.
    int fd_;
    std::uint32_t max_frame_bytes_;
    // Atomic because they are set and read on different threads outside mutex_.
    std::atomic<bool> invalidated_ = false;
    std::atomic<bool> answered_ = false;
    std::atomic<bool> reset_before_reply_ = false;
    std::mutex mutex_;
    bool closed_ = false;
    std::map<std::uint64_t, std::shared_ptr<OneShotCompletion>> pending_;
    std::mutex write_mutex_;
    std::thread reader_;
};

// A connected socket whose server runs as `server_uid`.
common::Result<int> connect_helper(const std::filesystem::path& path, uid_t server_uid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path needs room for a closing zero byte, which the zeroed address supplies. With the 108
    // bytes Linux gives sun_path, 107 characters fit and 108 are refused.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return common::fail(fmt::format("privileged helper socket path \"{}\" is unusable", text));
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    // Close-on-exec keeps the connection out of programs this process starts. On success the
    // caller owns the descriptor; each failure below closes it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(fmt::format("failed to create privileged helper connection: {}", std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, since close may overwrite errno before the text is built.
        int code = errno;
        ::close(fd);
        return common::fail(fmt::format("cannot reach privileged helper at {}: {}", text, std::strerror(code)));
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        int code = errno;
        ::close(fd);
        return common::fail(fmt::format("cannot check privileged helper at {}: {}", text, std::strerror(code)));
    }
    // The kernel reports the peer's uid, so this check does not depend on anything the server
    // says, and it comes before any request is written.
    if (peer.uid != server_uid) {
        ::close(fd);
        LOG_ERROR(kLogTarget, "refused the server of {}: pid {} runs as uid {}, not uid {}", text, peer.pid, peer.uid,
                  server_uid);
        return common::fail(fmt::format("refused privileged helper at {}: it runs as uid {}, not uid {}", text,
                                        peer.uid, server_uid));
    }
    return fd;
}

}  // namespace

void OneShotCompletion::complete(std::string value) {
    Completion completion;
    {
        std::lock_guard lock(lock_);
        if (did_complete_) return;
        did_complete_ = true;
        // Moved out under the lock but called after it, so a completion that calls back into this
        // object can't deadlock. Of two racing callers, the second finds the flag set and its
        // value is dropped.
        completion = std::move(completion_);
    }
    if (completion) completion(std::move(value));
}

std::string refused_text() {
    // The numeric uid, such as 1000, stands in when the user database has no entry or the lookup
    // fails.
    std::string user = std::to_string(::getuid());
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        // Copied here because pw_name points into the buffer.
        user = found->pw_name;
    }
    return fmt::format(
        "the privileged helper refused this connection: it serves one session at a time, for root and the "
        "members of the group tarvo. To be added, choose Install helper again (an administrator's password is "
        "asked) or ask an administrator to run: sudo adduser {} tarvo",
        user);
}

std::string shell_reply(bool ok, std::string_view message) {
    Json reply = Json::object();
    reply["ok"] = ok;
    reply["message"] = std::string(message);
    try {
        return reply.dump();
    } catch (const Json::exception&) {
        // Only text that is not UTF-8 can't be written.
        return ok ? R"({"ok":true,"message":"ok"})"
                  : R"({"ok":false,"message":"failed to encode privileged helper error"})";
    }
}

// The session: stands for the helper from install or recycle on; its socket is opened
// again after the helper went away.
struct Session {
    // Null until a connection succeeds, and again after a failed attempt to reconnect.
    std::shared_ptr<Link> link;
};

struct HelperClient::Impl {
    HelperClientOptions options;
    // Touched only on the registration queue.
    std::unique_ptr<Session> session;
    std::uint64_t next_id = 1;
    // Declared last: destroyed first, so queued work still finds the fields above.
    Timer timer;
    SerialQueue registration;

    explicit Impl(HelperClientOptions opts) : options(std::move(opts)) {}

    // The current link, connected again when the helper went away.
    common::Result<std::shared_ptr<Link>> live_link() {
        // Needs a session. Connecting blocks the queue, so requests behind this one wait for it
        // and then share the new link.
        if (session->link && !session->link->closed()) return session->link;
        session->link.reset();  // joins the ended reader
        auto fd = connect_helper(options.socket_path, options.server_uid);
        if (!fd) return std::unexpected(fd.error());
        session->link = std::make_shared<Link>(*fd, options.max_frame_bytes);
        return session->link;
    }

    void open_session() {
        // An existing session is kept even if its link has closed; the next dispatch reconnects
        // it.
        if (session) return;
        session = std::make_unique<Session>();
        // A helper that can't be reached yet is tried again by the next request.
        if (auto link = live_link(); !link) LOG_WARN(kLogTarget, "{}", link.error().what());
    }

    void dispatch(std::string request_json, std::string config_dir, Completion completion) {
        if (!session) {
            completion(shell_reply(false, kNotConnected));
            return;
        }
        auto once = std::make_shared<OneShotCompletion>(std::move(completion));
        auto link = live_link();
        if (!link) {
            once->complete(shell_reply(false, link.error().what()));
            return;
        }
        // Ids go on rising across links and sessions, and one used by a refused frame is not given
        // out again: if request 5 is too long, the next one is 6.
        std::uint64_t id = next_id++;
        Json envelope = Json::object();
        envelope["id"] = id;
        envelope["method"] = "request";
        envelope["config_dir"] = std::move(config_dir);
        envelope["json"] = std::move(request_json);
        // Bytes that are not UTF-8 become replacement characters, since the default handler would
        // throw on the queue's thread.
        std::string frame = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
        // Measured after encoding, where the request is a quoted string: {"a":1} grows from 7 to 9
        // bytes as its quotes are escaped. Refusing here also spares the link, which a failed send
        // would shut down along with the other outstanding requests.
        if (frame.size() > options.max_frame_bytes) {
            once->complete(shell_reply(
                false, fmt::format("privileged helper request of {} bytes is over {} bytes", frame.size(),
                                   options.max_frame_bytes)));
            return;
        }
        // Must come before the send, or a fast reply could arrive while its id is still unknown
        // and be dropped.
        if (!(*link)->add(id, once)) {
            once->complete(shell_reply(false, "privileged helper connection interrupted: connection closed"));
            return;
        }
        // The time runs from here, so waiting in the queue and connecting don't count. The weak
        // pointer keeps the timer from holding a dead link, whose requests its reader has failed
        // already; an answered request simply isn't found.
        timer.post(Clock::now() + options.request_timeout, [weak = std::weak_ptr<Link>(*link), id] {
            if (auto live = weak.lock()) {
                if (auto pending = live->take(id)) pending->complete(shell_reply(false, kRequestTimedOut));
            }
        });
        if (auto sent = (*link)->send(frame); !sent) {
            // The reader may have seen the broken stream first and answered this request; then
            // there is nothing to take.
            if (auto pending = (*link)->take(id)) {
                pending->complete(shell_reply(false, (*link)->refused_before_reading()
                                                         ? refused_text()
                                                         : fmt::format("failed to send to privileged helper: {}",
                                                                       sent.error().what())));
            }
        }
    }

    void run_install(const Completion& completion) {
        // Runs on the queue to the end, so requests made during a registration wait for it. Each
        // path completes exactly once. Without a manager the status counts as Unknown.
        ServiceManager* manager = options.service_manager.get();
        auto status = manager ? manager->status() : ServiceStatus::Unknown;
        if (manager && (status == ServiceStatus::NotRegistered || status == ServiceStatus::NotFound)) {
            if (auto registered = manager->register_service(); !registered) {
                completion(shell_reply(false, std::string(kRegisterFailed) + registered.error().what()));
                return;
            }
            // Read again instead of relying on the registration's success: NotFound, a
            // registration that succeeds and then Enabled opens the session, while a status still
            // NotRegistered is reported as a failure.
            status = manager->status();
        }
        switch (status) {
            case ServiceStatus::NotRegistered:
            case ServiceStatus::NotFound:
                completion(shell_reply(false, kDidNotRegister));
                return;
            case ServiceStatus::Enabled:
                // The reply is positive even if the helper can't be reached yet, because
                // open_session only logs that.
                open_session();
                completion(shell_reply(true, kHelperEnabled));
                return;
            case ServiceStatus::RequiresApproval:
                completion(shell_reply(false, kApprovalNeeded));
                return;
            case ServiceStatus::Unknown:
                break;
        }
        completion(shell_reply(false, kUnexpectedStatus));
    }
};

HelperClient::HelperClient(HelperClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Requests queued earlier are still dispatched, then failed by this reset. Releasing impl_
// afterwards blocks until the queue has run dry.
HelperClient::~HelperClient() {
    // Whatever is outstanding fails now rather than never.
    impl_->registration.post([impl = impl_.get()] { impl->session.reset(); });
}

void HelperClient::request(std::string request_json, std::string config_dir, Completion completion) {
    // A raw pointer is enough because the queue is drained before the other fields go. A shared
    // one could make a closure the last owner, and the queue's thread would then have to join
    // itself.
    impl_->registration.post([impl = impl_.get(), request_json = std::move(request_json),
                              config_dir = std::move(config_dir), completion = std::move(completion)]() mutable {
        impl->dispatch(std::move(request_json), std::move(config_dir), std::move(completion));
    });
}

void HelperClient::install(Completion completion) {
    impl_->registration.post([impl = impl_.get(), completion = std::move(completion)] { impl->run_install(completion); });
}

void HelperClient::recycle() {
    // Shared with the closure, which may still run and release it after this call has stopped
    // waiting. Called from an install completion, the wait would run out in vain, as the closure
    // can't start until that completion returns.
    auto done = std::make_shared<std::binary_semaphore>(0);
    impl_->registration.post([impl = impl_.get(), done] {
        // The old session goes first, so its invalidation can't meet the new one.
        impl->session.reset();
        impl->open_session();
        done->release();
    });
    (void)done->try_acquire_for(impl_->options.recycle_wait);
}

}  // namespace shell
