#pragma once
// A vector that keeps up to N elements inline and moves to the heap beyond that, growing to
// the next power of two. Elements must be cheap to default-construct (the inline slots exist
// from the start).

#include <array>
#include <bit>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace zbytes {

template <class T, std::size_t N>
class SmallVec {
public:
    void push_back(T value) {
        if (heap_.empty() && count_ < N) {
            inline_[count_++] = std::move(value);
            return;
        }
        if (heap_.empty()) {
            heap_.reserve(std::bit_ceil(N + 1));
            for (std::size_t i = 0; i < count_; ++i) {
                heap_.push_back(std::move(inline_[i]));
                inline_[i] = T{};
            }
        } else if (heap_.size() == heap_.capacity()) {
            heap_.reserve(std::bit_ceil(heap_.size() + 1));
        }
        heap_.push_back(std::move(value));
        ++count_;
    }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    std::span<T> items() noexcept { return heap_.empty() ? std::span<T>(inline_.data(), count_) : std::span<T>(heap_); }
    std::span<const T> items() const noexcept {
        return heap_.empty() ? std::span<const T>(inline_.data(), count_) : std::span<const T>(heap_);
    }
    T& back() noexcept { return items()[count_ - 1]; }

private:
    std::array<T, N> inline_{};
    std::vector<T> heap_;
    std::size_t count_ = 0;
};

}  // namespace zbytes
