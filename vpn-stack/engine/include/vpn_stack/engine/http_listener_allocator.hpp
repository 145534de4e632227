#pragma once
// How the local HTTP proxy spreads its clients over the workers: a new client goes to the
// least-loaded worker of the engine's shared worker load, which the TUN flow dispatcher
// counts its flows in too.

#include <memory>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/worker_load.hpp"
#include "vpn_stack/engine/worker_message.hpp"

namespace vpn_stack::http_proxy {

class HttpProxyAllocator {
public:
    // One sending end per worker, in worker order; `load` counts the same workers.
    HttpProxyAllocator(std::vector<runtime::Sender<worker::WorkerThreadMessage>> workers,
                       std::shared_ptr<runtime::WorkerLoad> load);

    // Counts the client on the chosen worker and sends it there. A worker whose channel is
    // gone drops the client (and its count with it).
    void hand_over(common::OwnedFd client);

private:
    std::vector<runtime::Sender<worker::WorkerThreadMessage>> workers_;
    std::shared_ptr<runtime::WorkerLoad> load_;
};

}  // namespace vpn_stack::http_proxy
