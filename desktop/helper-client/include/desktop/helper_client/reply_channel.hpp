#pragma once
// A single-use channel for one bridge reply: the sending end is boxed and handed to the
// bridge as its context, the receiving end stays with the waiting caller.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace desktop {

struct ReplyChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<common::Result<std::string>> value;
    bool sender_gone = false;
};

class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyChannelState> state) : state_(std::move(state)) {}
    ~ReplySender();
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    void send(common::Result<std::string> value);

private:
    std::shared_ptr<ReplyChannelState> state_;
};

class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyChannelState> state) : state_(std::move(state)) {}

    // The value, "host bridge dropped the async response" when the sender went without one,
    // or none when nothing came within `wait`.
    std::optional<common::Result<std::string>> receive_for(std::chrono::milliseconds wait);

private:
    std::shared_ptr<ReplyChannelState> state_;
};

// A fresh channel: the boxed sending end (owned by whoever takes it) and the receiver.
std::pair<std::unique_ptr<ReplySender>, ReplyReceiver> make_reply_channel();

// Waits for the reply. On the main thread the GLib main context keeps turning while it
// waits, so window events are handled; on other threads it blocks. No time-out: the shell
// always answers.
common::Result<std::string> recv_pumping_run_loop(ReplyReceiver& receiver);

}  // namespace desktop
