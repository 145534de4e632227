#pragma once
// How the local HTTP proxy spreads its clients over the workers: each worker has a counter
// of the proxy clients it carries, and a new client goes to the least-loaded worker, found by
// a scan whose start rotates so that equal loads do not always favour worker 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/channel.hpp"
#include "vpn_stack/engine/worker_message.hpp"

namespace vpn_stack::http_proxy {

using LoadCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Index of the worker a new client goes to: from `start` on (wrapping), the first counter
// that is 0, else the first of the smallest counters. `loads` must not be empty.
std::size_t choose_least_loaded(std::span<const std::uint64_t> loads, std::size_t start);

class HttpProxyAllocator {
public:
    struct Entry {
        runtime::Sender<worker::WorkerThreadMessage> worker;
        LoadCounter load;
    };

    explicit HttpProxyAllocator(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // Counts the client on the chosen worker and sends it there. A worker whose channel is
    // gone drops the client (and its count with it).
    void hand_over(common::OwnedFd client);

private:
    std::vector<Entry> entries_;
    // Where the next scan starts; only the listener thread uses it.
    std::size_t cursor_ = 0;
};

}  // namespace vpn_stack::http_proxy
