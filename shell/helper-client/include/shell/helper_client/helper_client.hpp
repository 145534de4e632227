#pragma once
// The application's one connection to the privileged helper. Every request and every
// install ends in exactly one reply text, whatever fails: the helper's own reply, or a
// shell reply {"ok": false, "message": ...} written here.
//
// A serial registration queue owns the session and runs connection changes, the dispatch
// step of each request and the whole install. Requests do not wait for each other: any
// number can be outstanding on the socket, matched to their completions by id. A request
// never opens a session; an install that finds the helper enabled and a recycle do. When
// the helper goes away, outstanding requests fail at once and the session stays: the next
// request connects again, which starts a new helper through its socket unit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop_helper_ipc/frame.hpp"
#include "shell/helper_client/service_manager.hpp"

namespace shell {

using Completion = std::function<void(std::string reply)>;

// Delivers at most one value to the completion it holds; later values are dropped.
class OneShotCompletion {
public:
    explicit OneShotCompletion(Completion completion) : completion_(std::move(completion)) {}
    void complete(std::string value);

private:
    std::mutex lock_;
    bool did_complete_ = false;
    Completion completion_;
};

// The shell's own replies.
std::string shell_reply(bool ok, std::string_view message);

inline constexpr std::string_view kNotConnected = "privileged helper is not connected";
inline constexpr std::string_view kRequestTimedOut = "privileged helper request timed out";
inline constexpr std::string_view kHelperEnabled = "privileged helper enabled";
inline constexpr std::string_view kDidNotRegister = "privileged helper did not register";
inline constexpr std::string_view kUnexpectedStatus = "unexpected privileged helper status";
inline constexpr std::string_view kRegisterFailed = "failed to register privileged helper: ";
// What a connection closed before any reply gets: the helper refused it.
std::string refused_text();
inline constexpr std::string_view kApprovalNeeded = "请在系统的身份验证对话框中允许 Zev 的后台服务，然后重试";

struct HelperClientOptions {
    std::filesystem::path socket_path;
    // The helper runs as root; a socket served by anyone else is refused before a byte is sent.
    uid_t server_uid = 0;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
    std::chrono::milliseconds recycle_wait{std::chrono::seconds(2)};
    std::uint32_t max_frame_bytes = desktop_helper_ipc::kMaxFrameBytes;
    std::shared_ptr<ServiceManager> service_manager;
};

class HelperClient {
public:
    explicit HelperClient(HelperClientOptions options);
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // Returns at once; `completion` is called exactly once, on a thread of the client's.
    void request(std::string request_json, std::string config_dir, Completion completion);
    // Returns at once; `completion` is called exactly once, on the registration queue.
    void install(Completion completion);
    // Drops the session and opens a new one; waits for that at most the recycle wait.
    // Must not be called from a completion.
    void recycle();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell
