/*
 * Puts the request header in front of a connection's upload. convert_connect_addr fills either
 * pending_ or error_, and write and flush both use push_pending to hand pending_ to the next
 * stage. The address must be converted before the first write, because an empty pending_ lets
 * payload go straight on.
 */
#include "net/trojan/trojan_stage.hpp"

#include "net/trojan/trojan_header.hpp"

namespace net::trojan {

namespace {

std::unexpected<common::IoError> missing_next_stage() {
    return common::io_fail(common::IoErrorKind::BrokenPipe, "trojan downstream sink is required");
}

}  // namespace

TrojanClientDeviceToInternetSinkStage::TrojanClientDeviceToInternetSinkStage(const TrojanEndpoint& endpoint,
                                                                             ProxyConnectParam target)
    : target_(std::move(target)), endpoint_(endpoint) {}

runtime::ConnectAddr TrojanClientDeviceToInternetSinkStage::convert_connect_addr(runtime::ConnectAddr addr) {
    if (!header_built_) {
        // Set before the build, so a failed build is not tried again and its error stays.
        header_built_ = true;
        auto header = build_request_header(endpoint_.password.view(), target_);
        if (header) {
            pending_.push(std::move(*header));
        } else {
            error_ = std::move(header.error());
        }
    }
    return addr;
}

bool TrojanClientDeviceToInternetSinkStage::has_pending_work() const {
    // A stored error counts as work too, so a caller that flushes while work is pending gets to
    // see it.
    return error_.has_value() || !pending_.is_empty();
}

runtime::Task<common::IoResult<void>> TrojanClientDeviceToInternetSinkStage::push_pending(runtime::SinkNode* next) {
    if (error_) {
        co_return header_failure();
    }
    if (pending_.is_empty()) {
        co_return common::IoResult<void>{};
    }
    if (next == nullptr) {
        co_return missing_next_stage();
    }
    // One write may take only part of the header. Success here does not mean pending_ is empty;
    // the rest waits for the next call.
    auto written = co_await next->stage().write(pending_, next->next());
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return common::IoResult<void>{};
}

runtime::Task<common::IoResult<std::size_t>> TrojanClientDeviceToInternetSinkStage::write(zbytes::BytesList& list,
                                                                                         runtime::SinkNode* next) {
    if (error_) {
        co_return header_failure();
    }
    // An empty list ends the call only when no header bytes wait; otherwise the call still pushes
    // them.
    if (pending_.is_empty() && list.is_empty()) {
        co_return 0;
    }
    if (next == nullptr) {
        co_return missing_next_stage();
    }
    auto pushed = co_await push_pending(next);
    if (!pushed) {
        co_return std::unexpected(std::move(pushed.error()));
    }
    if (!pending_.is_empty()) {
        // The header goes whole before any payload; the pump offers the list again.
        co_return 0;
    }
    // The returned count covers the bytes of list alone; header bytes are not part of it.
    co_return co_await next->stage().write(list, next->next());
}

runtime::Task<common::IoResult<void>> TrojanClientDeviceToInternetSinkStage::flush(runtime::SinkNode* next) {
    // With nothing queued and no stored error this succeeds even when next is null.
    return push_pending(next);
}

runtime::Task<common::IoResult<void>> TrojanClientDeviceToInternetSinkStage::shutdown(
    std::optional<common::IoError> error, runtime::SinkNode* next) {
    // Bytes still in pending_ are not pushed here, so a caller that wants them sent must flush
    // first.
    return runtime::SinkNode::shutdown_next(next, std::move(error));
}

}  // namespace net::trojan
