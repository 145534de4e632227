#pragma once
// `GenerationalVec`: a slot table addressed by 16-bit indices, with a generation per
// occupation so that a stale index can be told from the current occupant. Vacant slots form
// a free list; the table grows by doubling up to 65,536 slots.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/fatal.hpp"

namespace runtime {

inline constexpr std::size_t kMaxSlots = 65'536;

struct GenerationalIndex {
    std::uint16_t index = 0;
    std::uint16_t generation = 0;

    bool operator==(const GenerationalIndex&) const = default;
    std::string to_string() const {
        return fmt::format("GenerationalIndex(index: {}, generation: {})", index, generation);
    }
};

template <class T>
class GenerationalVec {
public:
    GenerationalVec() = default;
    explicit GenerationalVec(std::size_t initial_slots) { grow_to(initial_slots); }

    std::size_t len() const noexcept { return count_; }
    std::size_t capacity() const noexcept { return slots_.size(); }

    // The index the next `insert` will use, growing the table when no slot is vacant;
    // none when all 65,536 slots are occupied.
    std::optional<std::uint16_t> next_vacant() {
        if (!free_head_) {
            if (slots_.size() >= kMaxSlots) {
                return std::nullopt;
            }
            grow_to(slots_.empty() ? 1 : std::min(slots_.size() * 2, kMaxSlots));
        }
        return free_head_;
    }

    std::optional<GenerationalIndex> insert(T value) {
        auto index = next_vacant();
        if (!index) {
            return std::nullopt;
        }
        Slot& slot = slots_[*index];
        if (slot.value) {
            fatal("generational vec free list points at an occupied slot");
        }
        free_head_ = slot.next;
        generation_ = static_cast<std::uint16_t>(generation_ + 1);
        slot.generation = generation_;
        slot.value.emplace(std::move(value));
        ++count_;
        return GenerationalIndex{*index, generation_};
    }

    // The occupant of `index` whatever its generation; null for a vacant or unknown slot.
    T* get(std::uint16_t index) noexcept {
        if (index >= slots_.size()) {
            return nullptr;
        }
        auto& value = slots_[index].value;
        return value ? &*value : nullptr;
    }

    T* get(GenerationalIndex at) noexcept {
        if (at.index >= slots_.size()) {
            return nullptr;
        }
        Slot& slot = slots_[at.index];
        return slot.value && slot.generation == at.generation ? &*slot.value : nullptr;
    }

    // Vacates the slot and hands its value back.
    std::optional<T> remove(std::uint16_t index) {
        T* value = get(index);
        if (value == nullptr) {
            return std::nullopt;
        }
        std::optional<T> out(std::move(*value));
        slots_[index].value.reset();
        slots_[index].next = free_head_;
        free_head_ = index;
        --count_;
        return out;
    }

    // Drops every value and chains all slots again in index order.
    void clear() {
        std::vector<Slot> old;
        old.swap(slots_);
        const std::size_t n = old.size();
        count_ = 0;
        free_head_.reset();
        old.clear();
        grow_to(n);
    }

private:
    // Occupied while `value` is present; a vacant slot links to the next vacant one.
    struct Slot {
        std::optional<T> value;
        std::uint16_t generation = 0;
        std::optional<std::uint16_t> next;
    };

    // New slots are vacant and chained in index order, in front of the current free list.
    void grow_to(std::size_t n) {
        const std::size_t old = slots_.size();
        slots_.reserve(n);
        for (std::size_t i = old; i < n; ++i) {
            std::optional<std::uint16_t> next;
            if (i + 1 < n) {
                next = static_cast<std::uint16_t>(i + 1);
            } else {
                next = free_head_;
            }
            slots_.push_back(Slot{std::nullopt, 0, next});
        }
        if (n > old) {
            free_head_ = static_cast<std::uint16_t>(old);
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::optional<std::uint16_t> free_head_;
    std::uint16_t generation_ = 0;
};

}  // namespace runtime

template <>
struct fmt::formatter<runtime::GenerationalIndex> : fmt::formatter<std::string_view> {
    auto format(const runtime::GenerationalIndex& i, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(i.to_string(), ctx);
    }
};
