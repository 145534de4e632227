/*
 * Keeps byte chunks in a growing ring of slots, so chunks join at either end and leave at the
 * front without copying their payload. The head index, chunk count and byte total describe the
 * ring and must agree. A signed borrow counter guards them: positive while views exist, -1 while a
 * change runs, 0 when free, and a conflicting use is fatal. Operations that drop chunks hold the
 * -1 mark meanwhile, because dropping a remote chunk runs its release callback.
 */
#include "zbytes/bytes_list.hpp"

#include <algorithm>
#include <utility>

#include "fatal.hpp"

namespace zbytes {

namespace detail {

// Shared borrows stack: two live views make the counter 2, and the list can change again only once
// both are gone.
SharedBorrow::SharedBorrow(const BytesList& list) : list_(&list) {
    if (list.borrow_ < 0) {
        fatal("bytes list already mutably borrowed");
    }
    ++list.borrow_;
}

SharedBorrow::~SharedBorrow() {
    if (list_ != nullptr) {
        --list_->borrow_;
    }
}

}  // namespace detail

// Marks the list as being changed for the lifetime of one operation, so that a release
// callback reaching back into the list is caught.
class BytesList::MutBorrow {
public:
    explicit MutBorrow(BytesList& list) : list_(list) {
        list.check_unborrowed();
        list.borrow_ = -1;
    }
    MutBorrow(const MutBorrow&) = delete;
    MutBorrow& operator=(const MutBorrow&) = delete;
    ~MutBorrow() { list_.borrow_ = 0; }

private:
    BytesList& list_;
};

void BytesList::check_unborrowed() const {
    if (borrow_ < 0) {
        detail::fatal("bytes list already mutably borrowed");
    }
    if (borrow_ > 0) {
        detail::fatal("bytes list already borrowed");
    }
}

BytesList::BytesList(Bytes chunk) { push(std::move(chunk)); }

// Views keep the list's address, so moving a list that still has live views is fatal. The source
// ends up empty and can be filled again.
BytesList::BytesList(BytesList&& other) noexcept {
    other.check_unborrowed();
    slots_ = std::exchange(other.slots_, {});
    head_ = std::exchange(other.head_, 0);
    count_ = std::exchange(other.count_, 0);
    total_ = std::exchange(other.total_, 0);
}

BytesList& BytesList::operator=(BytesList&& other) noexcept {
    if (this != &other) {
        other.check_unborrowed();
        // Releases the old chunks before the new ones arrive, and is fatal if this list itself is
        // still viewed.
        clear();
        slots_ = std::exchange(other.slots_, {});
        head_ = std::exchange(other.head_, 0);
        count_ = std::exchange(other.count_, 0);
        total_ = std::exchange(other.total_, 0);
    }
    return *this;
}

BytesList::~BytesList() {
    // A view outliving its list would read freed chunks.
    check_unborrowed();
    // Release callbacks run below; one that reaches back into the list is caught.
    borrow_ = -1;
    slots_.clear();
}

void BytesList::grow_if_full() {
    if (count_ < slots_.size()) {
        return;
    }
    // The size starts at 4 and doubles, so it stays a power of two, which the `size - 1` index
    // masks rely on. Chunks move over in list order, so a wrapped ring comes out straight and the
    // head returns to 0.
    std::vector<Bytes> grown(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
        grown[i] = std::move(slot(i));
    }
    slots_ = std::move(grown);
    head_ = 0;
}

void BytesList::push_back_unchecked(Bytes chunk) {
    grow_if_full();
    // The length must be read before the move, which leaves the source chunk with length 0.
    total_ += chunk.len();
    slot(count_) = std::move(chunk);
    ++count_;
}

void BytesList::push(Bytes chunk) {
    if (chunk.is_empty()) {
        return;  // dropped (and released) here
    }
    MutBorrow borrow(*this);
    push_back_unchecked(std::move(chunk));
}

void BytesList::prepend(Bytes chunk) {
    if (chunk.is_empty()) {
        return;
    }
    MutBorrow borrow(*this);
    // Growing comes first because the mask below needs a non-empty ring. The head then steps back
    // one slot with wrap-around: from 0 in 4 slots it becomes (0 + 4 - 1) & 3 = 3.
    grow_if_full();
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    total_ += chunk.len();
    slot(0) = std::move(chunk);
    ++count_;
}

void BytesList::append(BytesList other) {
    if (other.total_ == 0) {
        return;
    }
    MutBorrow borrow(*this);
    for (std::size_t i = 0; i < other.count_; ++i) {
        push_back_unchecked(std::move(other.slot(i)));
    }
    other.count_ = 0;
    other.total_ = 0;
}

// Drops whole chunks while they fit in `n`, then shortens the next one. With chunks of 3 and 5
// bytes, `n` = 4 drops the first and leaves 4 bytes of the second. Asking for more than the total
// is fatal before anything is consumed.
void BytesList::pop_front(std::size_t n) {
    MutBorrow borrow(*this);
    if (n > total_) {
        detail::fatal("pop_front out of bounds");
    }
    while (n > 0) {
        if (count_ == 0) {
            detail::fatal("bytes list length invariant broken");
        }
        Bytes& first = slot(0);
        if (first.len() > n) {
            first.pop_front(n);
            total_ -= n;
            return;
        }
        n -= first.len();
        total_ -= first.len();
        // Held in a local so that its release runs at the end of the pass, after head, count and
        // total are already consistent.
        Bytes consumed = std::exchange(first, Bytes{});
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
}

std::optional<Bytes> BytesList::pop_front_chunk() {
    MutBorrow borrow(*this);
    if (count_ == 0) {
        return std::nullopt;
    }
    Bytes chunk = std::exchange(slot(0), Bytes{});
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    total_ -= chunk.len();
    return chunk;
}

std::optional<ChunkView> BytesList::front() const {
    detail::SharedBorrow borrow(*this);
    if (count_ == 0) {
        return std::nullopt;
    }
    return ChunkView(std::move(borrow), slot(0));
}

Chunks BytesList::chunks() const { return Chunks(detail::SharedBorrow(*this)); }

// Hands over the slot array itself, so no chunk is moved or released and a check is enough instead
// of a held borrow.
BytesList BytesList::take() {
    BytesList taken;
    check_unborrowed();
    taken.slots_ = std::exchange(slots_, {});
    taken.head_ = std::exchange(head_, 0);
    taken.count_ = std::exchange(count_, 0);
    taken.total_ = std::exchange(total_, 0);
    return taken;
}

// Drops chunks front to back but keeps the slot array for refilling.
void BytesList::clear() {
    MutBorrow borrow(*this);
    for (std::size_t i = 0; i < count_; ++i) {
        slot(i) = Bytes{};
    }
    head_ = 0;
    count_ = 0;
    total_ = 0;
}

void BytesList::write_all_to_vec_and_clear(std::vector<std::uint8_t>& out) {
    MutBorrow borrow(*this);
    out.reserve(out.size() + total_);
    for (std::size_t i = 0; i < count_; ++i) {
        std::span<const std::uint8_t> window = slot(i).as_slice();
        out.insert(out.end(), window.begin(), window.end());
        slot(i) = Bytes{};
    }
    head_ = 0;
    count_ = 0;
    total_ = 0;
}

std::string BytesList::debug_string() const {
    return fmt::format("BytesList {{ chunks: {}, len: {} }}", count_, total_);
}

const Bytes& Chunks::iterator::operator*() const { return list_->slot(index_); }

Chunks::iterator Chunks::begin() const { return iterator(&borrow_.list(), 0); }

Chunks::iterator Chunks::end() const { return iterator(&borrow_.list(), borrow_.list().count_); }

std::size_t Chunks::size() const { return borrow_.list().count_; }

std::vector<std::span<const std::uint8_t>> Chunks::as_slices() const {
    std::vector<std::span<const std::uint8_t>> slices;
    slices.reserve(size());
    for (const Bytes& chunk : *this) {
        slices.push_back(chunk.as_slice());
    }
    return slices;
}

// Describes at most `max` chunks, front first, without copying. The entries point into the chunks,
// so they hold only while the list is unchanged; the `const_cast` is there because `iovec` has no
// const form.
std::size_t Chunks::fill_io_slices(std::span<iovec> out, std::size_t max) const {
    std::size_t count = std::min({max, out.size(), size()});
    for (std::size_t i = 0; i < count; ++i) {
        std::span<const std::uint8_t> window = borrow_.list().slot(i).as_slice();
        out[i] = iovec{const_cast<std::uint8_t*>(window.data()), window.size()};
    }
    return count;
}

}  // namespace zbytes
