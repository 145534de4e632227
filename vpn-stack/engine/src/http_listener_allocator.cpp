#include "vpn_stack/engine/http_listener_allocator.hpp"

namespace vpn_stack::http_proxy {

std::size_t choose_least_loaded(std::span<const std::uint64_t> loads, std::size_t start) {
    std::size_t chosen = start % loads.size();
    for (std::size_t step = 0; step < loads.size(); ++step) {
        const std::size_t index = (start + step) % loads.size();
        if (loads[index] == 0) {
            return index;
        }
        // Only a strictly smaller count replaces the choice: ties go to the first one met.
        if (loads[index] < loads[chosen]) {
            chosen = index;
        }
    }
    return chosen;
}

void HttpProxyAllocator::hand_over(common::OwnedFd client) {
    std::vector<std::uint64_t> loads;
    loads.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        loads.push_back(entry.load->load(std::memory_order_relaxed));
    }
    const std::size_t start = cursor_++;
    Entry& entry = entries_[choose_least_loaded(loads, start)];
    entry.load->fetch_add(1, std::memory_order_relaxed);
    worker::HttpProxyConnection connection{worker::HttpProxyLoadGuard(entry.load), std::move(client)};
    // Unbounded: a send only fails when the worker is gone, and then the failed message,
    // dropped here, closes the client and gives its count back.
    (void)entry.worker.try_send(std::move(connection));
}

}  // namespace vpn_stack::http_proxy
