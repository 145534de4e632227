/*
 * Runs a chain of output stages, each node owning the next. Probing goes from the tail back to the
 * head so that a stage knows the needs below it before it prepares; address conversion and
 * flushing go from head to tail. Writes and shutdowns are handed to a node together with its
 * successor, and a null successor marks the end of the chain.
 */
#include "runtime/io_trait.hpp"

#include <algorithm>
#include <limits>

namespace runtime {

namespace {

constexpr std::size_t kDefaultPumpBytes = 8192;
constexpr std::size_t kDefaultBufferMultiplier = 2;

std::optional<std::size_t> min_present(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

// The length is read before the clear, so the caller sees the whole list as written. The task
// refers to the list, which must outlive it.
Task<common::IoResult<std::size_t>> discard(zbytes::BytesList& list) {
    const std::size_t n = list.len();
    list.clear();
    co_return n;
}

Task<common::IoResult<void>> nothing_to_shut_down() { co_return common::IoResult<void>{}; }

}  // namespace

// Limits take the smaller value present, while headroom and tailroom add up: 16 bytes here and 5
// below give 21. A stage that opts out of merging hides everything below it, but the result is
// marked mergeable again so that the stage above still sees this one.
StageProbe StageProbe::merge(const StageProbe& own, const StageProbe& downstream) {
    StageProbe out = own;
    if (own.merge_downstream) {
        out.segment_size = min_present(own.segment_size, downstream.segment_size);
        out.segments_per_read = min_present(own.segments_per_read, downstream.segments_per_read);
        out.buffer_multiplier = min_present(own.buffer_multiplier, downstream.buffer_multiplier);
        out.headroom = own.headroom + downstream.headroom;
        out.tailroom = own.tailroom + downstream.tailroom;
    }
    out.merge_downstream = true;
    return out;
}

// A segment size of 1400 with 4 segments gives 5600. Zeros count as 1, and a product that would
// overflow becomes the largest size_t.
std::size_t StageProbe::max_pump_bytes() const noexcept {
    if (!segment_size) {
        return kDefaultPumpBytes;
    }
    const std::size_t size = std::max<std::size_t>(*segment_size, 1);
    const std::size_t count = segments_per_read ? std::max<std::size_t>(*segments_per_read, 1) : 1;
    if (size > std::numeric_limits<std::size_t>::max() / count) {
        return std::numeric_limits<std::size_t>::max();
    }
    return size * count;
}

std::size_t StageProbe::direction_buffer_multiplier() const noexcept {
    return buffer_multiplier ? std::max<std::size_t>(*buffer_multiplier, 1) : kDefaultBufferMultiplier;
}

zbytes::ChunkPlan StageProbe::chunk_plan() const noexcept {
    return zbytes::ChunkPlan{segment_size, segments_per_read, headroom, tailroom};
}

void SinkNode::set_next(SinkNode node) {
    next_.reset();
    next_ = std::make_unique<SinkNode>(std::move(node));
}

bool SinkNode::has_pending_work() const {
    for (const SinkNode* n = this; n != nullptr; n = n->next_.get()) {
        if (n->stage_->has_pending_work()) {
            return true;
        }
    }
    return false;
}

StageProbe SinkNode::probe_chain() {
    const StageProbe downstream = next_ ? next_->probe_chain() : StageProbe{};
    stage_->set_downstream_probe(downstream);
    const StageProbe own = stage_->prepare();
    return StageProbe::merge(own, downstream);
}

// The probe must come first, since it prepares every stage before any address is converted.
void SinkNode::prepare(ConnectAddr addr) {
    probe_chain();
    for (SinkNode* n = this; n != nullptr; n = n->next_.get()) {
        addr = n->stage_->convert_connect_addr(std::move(addr));
    }
}

Task<common::IoResult<void>> SinkNode::flush_chain() {
    // Head to tail, so that whatever a stage passes on while flushing is there when the next one
    // flushes. The first failure ends the walk.
    for (SinkNode* n = this; n != nullptr; n = n->next_.get()) {
        auto flushed = co_await n->stage_->flush(n->next_.get());
        if (!flushed) {
            co_return flushed;
        }
    }
    co_return common::IoResult<void>{};
}

Task<common::IoResult<std::size_t>> SinkNode::write_to_next(SinkNode* node, zbytes::BytesList& list) {
    if (node == nullptr) {
        return discard(list);
    }
    return node->stage_->write(list, node->next_.get());
}

Task<common::IoResult<void>> SinkNode::shutdown_next(SinkNode* node, std::optional<common::IoError> error) {
    if (node == nullptr) {
        return nothing_to_shut_down();
    }
    return node->stage_->shutdown(std::move(error), node->next_.get());
}

}  // namespace runtime
