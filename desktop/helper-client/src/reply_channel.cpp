/*
 * Carries one bridge reply from the completion callback to the waiting caller. Both ends share a
 * state guarded by its mutex; sending or destroying the sender changes it and wakes the receiver.
 * The pumping wait polls on the main thread and blocks elsewhere.
 */
#include "desktop/helper_client/reply_channel.hpp"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace desktop {
namespace {

// On Linux the main thread's id equals the process id.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace

ReplySender::~ReplySender() {
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
    }
    state_->changed.notify_all();
}

void ReplySender::send(common::Result<std::string> value) {
    {
        std::lock_guard lock(state_->mutex);
        // The first value stays; a later send is ignored.
        if (!state_->value) state_->value = std::move(value);
    }
    state_->changed.notify_all();
}

std::optional<common::Result<std::string>> ReplyReceiver::receive_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, wait, [&] { return state_->value.has_value() || state_->sender_gone; });
    // Checked before sender_gone, because the sender is usually destroyed right after sending. The
    // value is moved out, so receive it once.
    if (state_->value) return std::move(*state_->value);
    if (state_->sender_gone) return common::Result<std::string>(common::fail("host bridge dropped the async response"));
    return std::nullopt;
}

std::pair<std::unique_ptr<ReplySender>, ReplyReceiver> make_reply_channel() {
    auto state = std::make_shared<ReplyChannelState>();
    return {std::make_unique<ReplySender>(state), ReplyReceiver(state)};
}

common::Result<std::string> recv_pumping_run_loop(ReplyReceiver& receiver) {
    if (!on_main_thread()) {
        while (true) {
            if (auto value = receiver.receive_for(std::chrono::hours(1))) return std::move(*value);
        }
    }
    while (true) {
        if (auto value = receiver.receive_for(std::chrono::milliseconds(0))) return std::move(*value);
        // One pass over what is ready (window events, timers), then a short wait.
        g_main_context_iteration(nullptr, FALSE);
        // Caps the delay before the next pass at about 10 ms.
        if (auto value = receiver.receive_for(std::chrono::milliseconds(10))) return std::move(*value);
    }
}

}  // namespace desktop
