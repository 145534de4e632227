#pragma once
// A stand-in for the privileged helper in tests: it listens on a socket in a temporary
// directory, speaks the helper's frames, records every frame and every client that comes
// and goes, and answers either as the helper does (protocol version 1 or 2) or as a test
// scripts it: a given reply, a delay, no reply until released, or a dropped connection.
// One client at a time, like the helper.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace shell::fake_helper {

struct Frame {
    int connection = 0;  // 1 for the first client, 2 for the next ...
    std::uint64_t id = 0;
    std::string method;
    std::string config_dir;
    std::string json;
};

struct Reply {
    std::string json;                    // the reply text
    std::chrono::milliseconds delay{0};  // before it is sent
    bool defer = false;                  // held until `release_deferred`
    bool drop = false;                   // the connection is closed instead
};

using Handler = std::function<Reply(const Frame&)>;

// The reply the helper gives to `frame` (request errors, "protocol_version", "ping",
// "status", configuration commands refused, everything else "ok").
std::string contract_reply(const Frame& frame, std::uint32_t protocol_version);

class FakeHelper {
public:
    static common::Result<std::unique_ptr<FakeHelper>> start(std::filesystem::path socket_path);
    ~FakeHelper();
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    const std::filesystem::path& socket_path() const { return path_; }

    void set_protocol_version(std::uint32_t version);
    // Answers every frame from now on; the contract reply when none is set.
    void set_handler(Handler handler);

    std::vector<Frame> frames();
    // "connect 1", "disconnect 1", "connect 2", ...
    std::vector<std::string> events();

    // Waits until `count` frames (or events) were seen; false at the deadline.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends the held replies, last held first when `reverse`.
    void release_deferred(bool reverse);
    // Closes the current client's connection.
    void drop_client();

private:
    explicit FakeHelper(std::filesystem::path path, int listener);
    void serve();
    void serve_client(int fd, int number);
    void send(int fd, std::uint64_t id, const std::string& json);

    std::filesystem::path path_;
    int listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t protocol_version_ = 2;
    Handler handler_;
    std::vector<Frame> frames_;
    std::vector<std::string> events_;
    struct Held {
        int fd;
        std::uint64_t id;
        std::string json;
    };
    std::vector<Held> held_;
    int client_fd_ = -1;
    bool stopping_ = false;
    std::mutex write_mutex_;
    std::thread thread_;
};

}  // namespace shell::fake_helper
