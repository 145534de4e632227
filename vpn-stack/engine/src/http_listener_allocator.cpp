#include "vpn_stack/engine/http_listener_allocator.hpp"

#include <string_view>

#include "common/fatal.hpp"
#include "log_targets.hpp"

namespace vpn_stack::http_proxy {

HttpProxyAllocator::HttpProxyAllocator(std::vector<runtime::Sender<worker::WorkerThreadMessage>> workers,
                                       std::shared_ptr<runtime::WorkerLoad> load)
    : workers_(std::move(workers)), load_(std::move(load)) {
    if (!load_ || load_->workers() != workers_.size()) {
        common::fatal(kHttpProxyLogTarget, "http proxy allocator needs one load count per worker");
    }
}

void HttpProxyAllocator::hand_over(common::OwnedFd client) {
    const auto chosen = load_->least_loaded();
    if (!chosen) {
        return;
    }
    worker::HttpProxyConnection connection{runtime::WorkerLoadGuard(load_, *chosen), std::move(client)};
    // Unbounded: a send only fails when the worker is gone, and then the failed message,
    // dropped here, closes the client and gives its count back.
    (void)workers_[*chosen].try_send(std::move(connection));
}

}  // namespace vpn_stack::http_proxy
