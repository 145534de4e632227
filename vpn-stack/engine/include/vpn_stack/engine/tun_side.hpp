#pragma once
// The engine's TUN side apart from the workers and the UDP thread: the checks a handed-over
// device must pass, and the reader threads that feed every packet to the flow dispatcher.
// Releasing the readers makes each of them return and joins its thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "net/tun_relay/nat_table.hpp"
#include "runtime/channel.hpp"
#include "vpn_stack/engine/engine_thread.hpp"
#include "vpn_stack/routing/config.hpp"
#include "zbytes/bytes.hpp"

namespace vpn_stack::tun {

// A TUN side the engine can run: a writer, a packet source (reader objects or the packet
// channel) and no empty entries.
common::Result<void> check_tun_settings(const TunSettings& tun);

// One packet read from the device: without its packet-information prefix when the device has
// one (a packet shorter than the prefix is dropped), handed to the dispatcher.
void tun_reader_sink(net::tun::nat_table::GlobalTunNatTable& dispatcher, zbytes::Bytes packet, bool packet_info);

class TunReaders {
public:
    // One thread per reader object ("tun-reader", or "tun-reader-{i}" for several), or one
    // "tun-reader" on the packet channel when there are none.
    static TunReaders start(std::vector<std::unique_ptr<TunReadLoop>> readers,
                            std::optional<runtime::Receiver<zbytes::Bytes>> packet_channel,
                            std::shared_ptr<net::tun::nat_table::GlobalTunNatTable> dispatcher, bool packet_info);

    TunReaders(TunReaders&&) noexcept = default;
    TunReaders& operator=(TunReaders&&) = delete;
    // Stops every reader and joins its thread: no packet reaches the dispatcher afterwards.
    ~TunReaders();

private:
    TunReaders() = default;

    std::shared_ptr<std::atomic<bool>> stopping_;
    std::vector<std::shared_ptr<TunReadLoop>> readers_;
    std::shared_ptr<runtime::Receiver<zbytes::Bytes>> packet_channel_;
    std::vector<EngineThread> threads_;
};

}  // namespace vpn_stack::tun
