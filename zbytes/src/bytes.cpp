#include "zbytes/bytes.hpp"

#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "fatal.hpp"

namespace zbytes {

namespace {
// Where the window of an empty remote buffer without data points: never null, never read.
std::uint8_t empty_window_anchor;

// Buffers of dropped chunks kept per thread for the next `with_reserve`: the data path reads
// into them again without a fresh allocation or zero-filling. Bounded, so an idle thread keeps
// little.
class BufferCache {
public:
    static constexpr std::size_t kMaxBuffers = 8;
    static constexpr std::size_t kMinCapacity = 2048;
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    // A buffer of exactly `size` bytes (their contents unspecified), or false.
    bool take(std::size_t size, std::vector<std::uint8_t>& out) {
        for (std::size_t i = count_; i-- > 0;) {
            std::vector<std::uint8_t>& candidate = buffers_[i];
            // Not more than four times what is asked: a small chunk must not pin a large buffer.
            if (candidate.capacity() >= size && candidate.capacity() / 4 <= size) {
                bytes_ -= candidate.capacity();
                out = std::move(candidate);
                candidate = std::move(buffers_[--count_]);
                // Shrinking keeps the bytes; growing zero-fills only the gap.
                out.resize(size);
                return true;
            }
        }
        return false;
    }

    void give(std::vector<std::uint8_t>& buffer) noexcept {
        const std::size_t capacity = buffer.capacity();
        if (capacity < kMinCapacity || count_ == kMaxBuffers || bytes_ + capacity > kMaxBytes) {
            return;
        }
        bytes_ += capacity;
        buffers_[count_++] = std::move(buffer);
    }

private:
    std::array<std::vector<std::uint8_t>, kMaxBuffers> buffers_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

// Thread-local and reachable until the thread's storage goes: chunks dropped by later
// thread-exit destructors are then simply freed.
struct CacheSlot {
    BufferCache* cache = nullptr;
    bool gone = false;
};
thread_local CacheSlot cache_slot;

struct CacheOwner {
    ~CacheOwner() {
        delete cache_slot.cache;
        cache_slot.cache = nullptr;
        cache_slot.gone = true;
    }
};
thread_local CacheOwner cache_owner;

BufferCache* thread_cache() noexcept {
    if (cache_slot.cache == nullptr && !cache_slot.gone) {
        (void)&cache_owner;  // constructed with the cache, destroyed at thread exit
        cache_slot.cache = new (std::nothrow) BufferCache();
    }
    return cache_slot.cache;
}

void recycle(std::vector<std::uint8_t>& buffer) noexcept {
    if (buffer.capacity() >= BufferCache::kMinCapacity) {
        if (BufferCache* cache = thread_cache()) {
            cache->give(buffer);
        }
    }
}

}  // namespace

Bytes Bytes::with_size(std::size_t len) {
    return from_vec_with_start(std::vector<std::uint8_t>(len), 0);
}

Bytes Bytes::with_headroom(std::size_t len, std::size_t headroom) {
    return from_vec_with_start(std::vector<std::uint8_t>(headroom + len), headroom);
}

Bytes Bytes::with_reserve(std::size_t len, const ChunkPlan& plan) {
    const std::size_t size = plan.headroom + len + plan.tailroom;
    std::vector<std::uint8_t> buffer;
    BufferCache* cache = size >= BufferCache::kMinCapacity ? thread_cache() : nullptr;
    if (cache == nullptr || !cache->take(size, buffer)) {
        buffer.resize(size);
    }
    return from_vec_with_window(std::move(buffer), plan.headroom, plan.headroom + len);
}

Bytes Bytes::from_vec_with_start(std::vector<std::uint8_t> vec, std::size_t start) {
    std::size_t end = vec.size();
    if (start > end) {
        detail::fatal("start out of bounds");
    }
    return from_vec_with_window(std::move(vec), start, end);
}

Bytes Bytes::from_vec_with_window(std::vector<std::uint8_t> vec, std::size_t start, std::size_t end) {
    if (start > vec.size() || end < start) {
        detail::fatal("start out of bounds");
    }
    if (end > vec.size()) {
        detail::fatal("end out of bounds");
    }
    Bytes bytes;
    bytes.owned_ = std::move(vec);
    bytes.start_ = start;
    bytes.end_ = end;
    return bytes;
}

Bytes Bytes::from_raw_parts(std::uint8_t* data, std::size_t length, void* context, ReleaseFn release) {
    if (data == nullptr && length != 0) {
        detail::fatal("ptr is null when len is non-zero");
    }
    if (release == nullptr) {
        // Without a callback the buffer could never be handed back, and it would read as owned.
        detail::fatal("release function is null");
    }
    Bytes bytes;
    bytes.remote_ = RemoteBytes{release, data, length, context};
    bytes.end_ = length;
    return bytes;
}

Bytes::Bytes(Bytes&& other) noexcept
    : owned_(std::exchange(other.owned_, {})),
      remote_(std::exchange(other.remote_, {})),
      start_(std::exchange(other.start_, 0)),
      end_(std::exchange(other.end_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    if (this != &other) {
        release();
        recycle(owned_);
        owned_ = std::exchange(other.owned_, {});
        remote_ = std::exchange(other.remote_, {});
        start_ = std::exchange(other.start_, 0);
        end_ = std::exchange(other.end_, 0);
    }
    return *this;
}

Bytes::~Bytes() {
    release();
    recycle(owned_);
}

void Bytes::release() noexcept {
    if (is_remote()) {
        RemoteBytes remote = std::exchange(remote_, {});
        start_ = end_ = 0;
        remote.release(remote.context, remote.length);
    }
}

std::span<const std::uint8_t> Bytes::as_slice() const noexcept {
    const std::uint8_t* data = buffer_data();
    if (data == nullptr) {
        return {&empty_window_anchor, 0};
    }
    return {data + start_, end_ - start_};
}

std::span<std::uint8_t> Bytes::as_mut_slice() noexcept {
    std::uint8_t* data = buffer_data();
    if (data == nullptr) {
        return {&empty_window_anchor, 0};
    }
    return {data + start_, end_ - start_};
}

void Bytes::truncate(std::size_t n) {
    if (n > len()) {
        detail::fatal("truncate out of bounds");
    }
    end_ = start_ + n;
}

void Bytes::pop_front(std::size_t n) {
    if (n > len()) {
        detail::fatal("pop_front out of bounds");
    }
    start_ += n;
}

bool Bytes::try_prepend(std::span<const std::uint8_t> prefix) {
    if (is_remote() || prefix.size() > start_) {
        return false;
    }
    start_ -= prefix.size();
    if (!prefix.empty()) {
        std::memcpy(owned_.data() + start_, prefix.data(), prefix.size());
    }
    return true;
}

std::string Bytes::debug_string() const {
    return fmt::format("Bytes {{ start: {}, len: {} }}", start_, len());
}

}  // namespace zbytes
