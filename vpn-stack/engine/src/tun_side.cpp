/*
 * Checks the TUN settings and runs the threads that bring the device's packets to the dispatcher.
 * Packets come either from read loops, with one thread for each, or, when there are none, from a
 * packet channel drained by a single thread with its own runtime. Both ways end in
 * tun_reader_sink. TunReaders owns the threads and shares the loops, the channel and a stop flag
 * with them, so its destructor can end them from outside.
 */
#include "vpn_stack/engine/tun_side.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "net/tun/packet.hpp"
#include "runtime/runtime.hpp"
#include "log_targets.hpp"

namespace vpn_stack::tun {
namespace {

constexpr std::string_view kReaderSpawnFailure = "failed to spawn tun-reader thread";

// Root task of the packet channel's reader: ends once the channel is closed and empty.
runtime::Task<void> read_packet_channel(std::shared_ptr<runtime::Receiver<zbytes::Bytes>> channel,
                                        std::shared_ptr<net::tun::nat_table::GlobalTunNatTable> dispatcher,
                                        bool packet_info) {
    while (true) {
        auto packet = co_await channel->recv();
        if (!packet) break;
        tun_reader_sink(*dispatcher, std::move(*packet), packet_info);
    }
    runtime::stop_current_thread_runtime();
}

}  // namespace

common::Result<void> check_tun_settings(const TunSettings& tun) {
    if (!tun.writer) {
        return common::fail("the TUN device has no packet writer");
    }
    for (const auto& writer : tun.worker_writers) {
        if (!writer) return common::fail("the TUN device has an empty worker packet writer");
    }
    for (const auto& reader : tun.readers) {
        if (!reader) return common::fail("the TUN device has an empty packet reader");
    }
    // One source is enough. When both are set, TunReaders::start uses the readers and leaves the
    // channel unread.
    if (tun.readers.empty() && !tun.packet_channel) {
        return common::fail("the TUN device has no packet reader and no packet channel");
    }
    return {};
}

// The packet information header is stripped in place before the dispatcher sees the IP packet; a
// packet whose header can't be stripped is dropped silently.
void tun_reader_sink(net::tun::nat_table::GlobalTunNatTable& dispatcher, zbytes::Bytes packet, bool packet_info) {
    if (packet_info && !net::tun::packet::strip_packet_information(packet)) {
        return;
    }
    dispatcher.dispatch_ip_packet_inner(std::move(packet));
}

TunReaders TunReaders::start(std::vector<std::unique_ptr<TunReadLoop>> readers,
                             std::optional<runtime::Receiver<zbytes::Bytes>> packet_channel,
                             std::shared_ptr<net::tun::nat_table::GlobalTunNatTable> dispatcher, bool packet_info) {
    TunReaders out;
    out.stopping_ = std::make_shared<std::atomic<bool>>(false);
    // Without readers the channel must be present, since it is dereferenced unchecked;
    // check_tun_settings refuses settings that have neither.
    if (readers.empty()) {
        // The channel's thread has nothing else to wait on: a runtime of its own lets it wait
        // for the next packet and for the close that ends it.
        out.packet_channel_ = std::make_shared<runtime::Receiver<zbytes::Bytes>>(std::move(*packet_channel));
        auto body = [channel = out.packet_channel_, dispatcher, packet_info]() mutable {
            runtime::run_runtime_thread("tun-reader", [&] {
                return read_packet_channel(std::move(channel), std::move(dispatcher), packet_info);
            });
        };
        out.threads_.push_back(EngineThread::spawn("tun-reader", kEngineThreadStack, kReaderSpawnFailure, std::move(body)));
        return out;
    }
    // A single reader's thread is called tun-reader; two readers give tun-reader-0 and
    // tun-reader-1.
    const bool numbered = readers.size() > 1;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // Shared between the thread, which runs the loop, and readers_, through which the
        // destructor stops it.
        std::shared_ptr<TunReadLoop> reader = std::move(readers[i]);
        out.readers_.push_back(reader);
        std::string name = numbered ? fmt::format("tun-reader-{}", i) : std::string("tun-reader");
        auto body = [reader, dispatcher, packet_info, stopping = out.stopping_, name]() {
            auto ended = reader->run([&](zbytes::Bytes packet) {
                if (stopping->load(std::memory_order_acquire)) return TunReadControl::Stop;
                tun_reader_sink(*dispatcher, std::move(packet), packet_info);
                return TunReadControl::Continue;
            });
            // An error that arrives once stopping is set is taken as part of the shutdown and not
            // logged.
            if (!ended && !stopping->load(std::memory_order_acquire)) {
                LOG_WARN(kTunLogTarget, "{} ended: {}", name, ended.error().to_string());
            }
        };
        out.threads_.push_back(EngineThread::spawn(std::move(name), kEngineThreadStack, kReaderSpawnFailure, std::move(body)));
    }
    return out;
}

// The order matters: the flag is set first, so a loop woken by stop() already sees it, and the
// threads are dropped last, once each has been told to end.
TunReaders::~TunReaders() {
    if (!stopping_) return;  // moved from
    stopping_->store(true, std::memory_order_release);
    for (const auto& reader : readers_) reader->stop();
    if (packet_channel_) packet_channel_->close();
    threads_.clear();
}

}  // namespace vpn_stack::tun
