/*
 * Counts the bytes of one direction of a connection into its record while they pass to the next
 * sink node. A write goes down the chain first, and its result decides what is counted; the
 * `receive` flag picks the rx or the tx counters. Shutdown ends the counting by letting go of the
 * record.
 */
#include "vpn_stack/records/accounting_stage.hpp"

namespace vpn_stack {

ConnectionAccountingSinkStage::ConnectionAccountingSinkStage(
    std::shared_ptr<connection_table::ConnectionRecord> record, bool receive)
    : record_(std::move(record)), receive_(receive) {}

runtime::Task<common::IoResult<std::size_t>> ConnectionAccountingSinkStage::write(zbytes::BytesList& list,
                                                                                   runtime::SinkNode* next) {
    common::IoResult<std::size_t> written = co_await runtime::SinkNode::write_to_next(next, list);
    // Only bytes the rest of the chain accepted are counted; a failed write counts nothing.
    if (written && record_) {
        const std::uint64_t now = connection_table::now_millis();
        if (receive_) {
            record_->on_rx(*written, now);
        } else {
            record_->on_tx(*written, now);
        }
    }
    co_return written;
}

runtime::Task<common::IoResult<void>> ConnectionAccountingSinkStage::shutdown(std::optional<common::IoError> error,
                                                                              runtime::SinkNode* next) {
    common::IoResult<void> result = co_await runtime::SinkNode::shutdown_next(next, std::move(error));
    // Dropped only after the chain below has shut down; a later write would still be forwarded,
    // but counted nowhere.
    record_.reset();
    co_return result;
}

runtime::Task<common::IoResult<void>> ConnectionAccountingSinkStage::flush(runtime::SinkNode*) {
    co_return common::IoResult<void>{};
}

}  // namespace vpn_stack
