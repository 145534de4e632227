/*
 * Schedules and runs a reactor's renders. request_render posts at most one run until that run
 * starts; run_render then marks its thread as rendering, so that reads can ask for the epoch, and
 * goes round again when the render requested itself. Adopted slots are held weakly and marked
 * ended with the reactor. set_render has to come before the first run_render, which does nothing
 * without it.
 */
#include "desktop/ui_framework/cell.hpp"

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "log_targets.hpp"

namespace desktop::ui_framework::detail {

namespace {

// The render running on this thread, so that reads know whom to subscribe.
thread_local const Reactor* t_reactor = nullptr;
thread_local std::uint64_t t_epoch = 0;

}  // namespace

thread_local bool t_in_cell_lock = false;

void check_no_cell_lock_held() {
    if (t_in_cell_lock) {
        common::fatal(kLogTarget, "a cell was used inside another cell's modify function");
    }
}

Reactor::Reactor(UiPost post) : post_(std::move(post)) {}

void Reactor::set_render(std::function<void()> render) { render_ = std::move(render); }

std::uint64_t Reactor::epoch_on_this_thread() const noexcept { return t_reactor == this ? t_epoch : 0; }

void Reactor::request_render() {
    if (ended()) {
        return;
    }
    if (t_reactor == this) {
        // A render wrote a cell it had read: one more pass right after this one.
        again_ = true;
        return;
    }
    // Of several requests made before the run starts, only the one that turns the flag from false
    // to true posts; the others rely on its run.
    if (!pending_.exchange(true, std::memory_order_acq_rel)) {
        // The weak pointer keeps queued work from holding the reactor alive: once it is gone, the
        // work does nothing.
        post_([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->run_render();
            }
        });
    }
}

void Reactor::run_render() {
    if (ended() || !render_ || rendering_) {
        return;
    }
    for (int pass = 1;; ++pass) {
        // Cleared before the render reads its cells, so a write from another thread during the
        // render posts a new run instead of being lost.
        pending_.store(false, std::memory_order_release);
        again_ = false;
        const std::uint64_t epoch = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
        // Kept and put back, so a reactor rendered inside another one's render leaves the outer
        // marks as they were.
        const Reactor* outer_reactor = t_reactor;
        const std::uint64_t outer_epoch = t_epoch;
        t_reactor = this;
        t_epoch = epoch;
        rendering_ = true;
        render_();
        rendering_ = false;
        t_reactor = outer_reactor;
        t_epoch = outer_epoch;
        if (!again_ || ended()) {
            return;
        }
        if (pass >= kMaxPasses) {
            LOG_ERROR(kLogTarget, "render wrote the cells it read {} times in a row; waiting for the next change",
                      pass);
            return;
        }
    }
}

void Reactor::end() {
    // Set before the list is taken: an adopt that gets the lock later sees it and marks its slot
    // itself, so neither order misses a slot.
    ended_.store(true, std::memory_order_release);
    render_ = nullptr;
    std::vector<std::weak_ptr<SlotBase>> slots;
    {
        std::lock_guard lock(slots_mutex_);
        slots.swap(slots_);
    }
    for (auto& weak : slots) {
        if (auto slot = weak.lock()) {
            std::lock_guard lock(slot->mutex);
            slot->ended = true;
        }
    }
}

void Reactor::adopt(const std::shared_ptr<SlotBase>& slot) {
    std::lock_guard lock(slots_mutex_);
    if (ended()) {
        std::lock_guard slot_lock(slot->mutex);
        slot->ended = true;
        return;
    }
    // Drop the entries of cells nobody holds any more before the list doubles.
    if (slots_.size() == slots_.capacity() && !slots_.empty()) {
        std::erase_if(slots_, [](const std::weak_ptr<SlotBase>& w) { return w.expired(); });
    }
    slots_.push_back(slot);
}

}  // namespace desktop::ui_framework::detail
