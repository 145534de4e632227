#pragma once
// Reactive cells: one value behind its own lock, reached through small copyable handles.
// A read inside a render subscribes that render; a write from any thread asks for one
// coalesced render on the UI thread when the latest render read the cell.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace desktop::ui_framework {

// Runs a closure on the UI thread later (g_idle_add in the window, a queue in tests).
using UiPost = std::function<void(std::function<void()>)>;

namespace detail {

class Reactor;

struct SlotBase {
    explicit SlotBase(std::shared_ptr<Reactor> owner) : reactor(std::move(owner)) {}
    virtual ~SlotBase() = default;
    SlotBase(const SlotBase&) = delete;
    SlotBase& operator=(const SlotBase&) = delete;

    std::mutex mutex;
    // Epoch of the latest render that read the value; 0 when none did.
    std::uint64_t read_epoch = 0;
    bool ended = false;
    const std::shared_ptr<Reactor> reactor;
};

template <class T>
struct Slot final : SlotBase {
    Slot(std::shared_ptr<Reactor> owner, T initial) : SlotBase(std::move(owner)), value(std::move(initial)) {}
    T value;
};

// Set while a `modify` function runs under its cell's lock: touching another cell then could
// deadlock against a thread that locks the two the other way round, so it ends the process.
extern thread_local bool t_in_cell_lock;
void check_no_cell_lock_held();
struct CellLockMark {
    CellLockMark() noexcept { t_in_cell_lock = true; }
    ~CellLockMark() { t_in_cell_lock = false; }
    CellLockMark(const CellLockMark&) = delete;
    CellLockMark& operator=(const CellLockMark&) = delete;
};

// The owning scope of a root's cells and its render scheduling.
class Reactor : public std::enable_shared_from_this<Reactor> {
public:
    explicit Reactor(UiPost post);

    // The render pass; set by the root on the UI thread, cleared when the root ends.
    void set_render(std::function<void()> render);
    // Epoch of the render running on this thread for this reactor, else 0.
    std::uint64_t epoch_on_this_thread() const noexcept;
    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    // Any thread: one render is posted however many writes ask before it runs.
    void request_render();
    // UI thread: runs the render, again at once while renders write cells they read.
    void run_render();
    // UI thread: every later write is dropped and no render runs again.
    void end();
    bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

    void adopt(const std::shared_ptr<SlotBase>& slot);

    // Renders that follow one another because each wrote a cell it had read.
    static constexpr int kMaxPasses = 8;

private:
    UiPost post_;
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<bool> pending_{false};
    std::atomic<bool> ended_{false};
    std::function<void()> render_;
    bool rendering_ = false;
    bool again_ = false;
    std::mutex slots_mutex_;
    std::vector<std::weak_ptr<SlotBase>> slots_;
};

}  // namespace detail

template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

    // A copy of the value; inside a render it subscribes that render.
    T read() const {
        detail::check_no_cell_lock_held();
        auto& s = *slot_;
        const std::uint64_t epoch = s.reactor->epoch_on_this_thread();
        std::lock_guard lock(s.mutex);
        if (epoch != 0) {
            s.read_epoch = epoch;
        }
        return s.value;
    }

    // A copy of the value that subscribes nothing, even inside a render.
    T peek() const {
        detail::check_no_cell_lock_held();
        auto& s = *slot_;
        std::lock_guard lock(s.mutex);
        return s.value;
    }

    void write(T value) const {
        modify([&](T& current) { current = std::move(value); });
    }

    // Changes the value in place under the cell's lock. `change` must be short and must not
    // touch another cell (no code holds two cell locks).
    template <class F>
    void modify(F&& change) const {
        detail::check_no_cell_lock_held();
        auto& s = *slot_;
        std::uint64_t read_epoch = 0;
        {
            std::lock_guard lock(s.mutex);
            if (s.ended) {
                return;
            }
            const detail::CellLockMark mark;
            std::forward<F>(change)(s.value);
            read_epoch = s.read_epoch;
        }
        if (read_epoch != 0 && read_epoch == s.reactor->epoch()) {
            s.reactor->request_render();
        }
    }

    bool valid() const noexcept { return slot_ != nullptr; }
    // Two handles name the same cell.
    bool same_cell(const Cell& other) const noexcept { return slot_ == other.slot_; }

private:
    std::shared_ptr<detail::Slot<T>> slot_;
};

// Creates cells owned by one root.
class CellScope {
public:
    explicit CellScope(std::shared_ptr<detail::Reactor> reactor) : reactor_(std::move(reactor)) {}

    template <class T>
    Cell<T> make(T initial) const {
        auto slot = std::make_shared<detail::Slot<T>>(reactor_, std::move(initial));
        reactor_->adopt(slot);
        return Cell<T>(std::move(slot));
    }

private:
    std::shared_ptr<detail::Reactor> reactor_;
};

}  // namespace desktop::ui_framework
