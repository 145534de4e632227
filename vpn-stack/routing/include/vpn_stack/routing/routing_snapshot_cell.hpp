#pragma once
// A swappable pointer to an immutable value whose readers take no lock and never wait for a
// writer: hazard slots. A reader claims a slot, publishes the pointer it is about to use there
// and checks that it is still current; a writer that swaps the value frees the old one only
// when no slot holds it, else keeps it retired and tries again at its next swap.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vpn_stack::routing_runtime {

template <class T>
class SnapshotCell {
public:
    // Holds `current` alive for as long as the guard lives.
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            slot_.pointer.store(nullptr, std::memory_order_release);
            slot_.claimed.store(false, std::memory_order_release);
        }

        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

    private:
        friend class SnapshotCell;
        Guard(typename SnapshotCell::Slot& slot, const T* value) : slot_(slot), value_(value) {}

        typename SnapshotCell::Slot& slot_;
        const T* value_;
    };

    explicit SnapshotCell(std::unique_ptr<T> first) : current_(first.release()) {}

    ~SnapshotCell() {
        delete current_.load(std::memory_order_acquire);
        for (const T* value : retired_) delete value;
    }

    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    Guard read() const {
        Slot& slot = claim_slot();
        const T* value = current_.load(std::memory_order_seq_cst);
        while (true) {
            slot.pointer.store(value, std::memory_order_seq_cst);
            const T* again = current_.load(std::memory_order_seq_cst);
            if (again == value) return Guard(slot, value);
            value = again;
        }
    }

    // Makes `next` current. Writers must be serialised by the caller.
    void replace(std::unique_ptr<T> next) {
        retired_.push_back(current_.exchange(next.release(), std::memory_order_seq_cst));
        std::erase_if(retired_, [this](const T* value) {
            if (in_use(value)) return false;
            delete value;
            return true;
        });
    }

private:
    struct alignas(64) Slot {
        std::atomic<bool> claimed{false};
        std::atomic<const T*> pointer{nullptr};
    };
    // More than the engine's threads; a reader only waits when every slot is claimed.
    static constexpr std::size_t kSlots = 128;

    Slot& claim_slot() const {
        // Each thread starts at its own slot, so readers rarely meet on one cache line.
        const std::size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id());
        for (std::size_t attempt = 0;; ++attempt) {
            Slot& slot = slots_[(start + attempt) % kSlots];
            bool expected = false;
            if (!slot.claimed.load(std::memory_order_relaxed) &&
                slot.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                return slot;
            }
            if (attempt % kSlots == kSlots - 1) std::this_thread::yield();
        }
    }

    bool in_use(const T* value) const {
        for (const Slot& slot : slots_) {
            if (slot.pointer.load(std::memory_order_seq_cst) == value) return true;
        }
        return false;
    }

    std::atomic<const T*> current_;
    mutable Slot slots_[kSlots];
    // Touched only by the (serialised) writer and the destructor.
    std::vector<const T*> retired_;
};

}  // namespace vpn_stack::routing_runtime
