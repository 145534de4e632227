/*
 * Moves packets between host-supplied C callbacks and the engine. Incoming ones are pulled by a
 * detached thread that calls the read callback in a loop and passes each buffer to a channel
 * sender; outgoing batches go to the write callback as one array. The spawn function hands the
 * callback, context and sender to the new thread in a heap block. Nothing here joins or signals
 * that thread, so the context must stay valid until the read loop has ended.
 */
#include "vpn_stack/c_api/ffi_tun.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "vpn_stack/engine/engine_thread.hpp"

namespace vpn_stack::ffi {
namespace {

constexpr std::string_view kLogTarget = "vpn_stack::ffi";
constexpr std::size_t kInlinePackets = 8;

struct ReaderStart {
    VpnStackTunReadFn read;
    void* context;
    runtime::Sender<zbytes::Bytes> sender;
};

void* reader_thread(void* raw) {
    std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(raw));
    // Named by the thread itself: a detached thread's id is not the creator's to use.
    pthread_setname_np(pthread_self(), "ffi-tun-reader");
    common::set_current_thread_name("ffi-tun-reader");
    block_engine_thread_signals("ffi-tun-reader");
    run_ffi_tun_reader(start->read, start->context, std::move(start->sender));
    return nullptr;
}

}  // namespace

// With the no-op reader the read loop ends on its first call, and with the no-op writer every
// write reports an I/O error.
extern "C" bool vpn_stack_noop_tun_read(void*, std::uint8_t*, std::size_t, std::size_t*) { return false; }
extern "C" bool vpn_stack_noop_tun_write(void*, const VpnStackPacket*, std::size_t) { return false; }

// The array entries only borrow the caller's buffers. A batch succeeds or fails as a whole:
// packets of 100 and 40 bytes return 140, or an error if the callback returns false.
common::IoResult<std::size_t> FfiTunPacketWriter::write_vectored(std::span<const std::span<const std::uint8_t>> packets) {
    std::array<VpnStackPacket, kInlinePackets> inline_packets{};
    std::vector<VpnStackPacket> heap_packets;
    VpnStackPacket* array = inline_packets.data();
    if (packets.size() > kInlinePackets) {
        heap_packets.resize(packets.size());
        array = heap_packets.data();
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        array[i] = VpnStackPacket{packets[i].data(), packets[i].size()};
        total += packets[i].size();
    }
    if (!write_(context_, array, packets.size())) {
        return common::io_fail(common::IoErrorKind::Other, "ffi tun write callback failed");
    }
    return total;
}

void run_ffi_tun_reader(VpnStackTunReadFn read, void* context, runtime::Sender<zbytes::Bytes> sender) {
    for (;;) {
        // A new buffer is needed each round because the previous one was moved into the sender.
        zbytes::Bytes buffer = zbytes::Bytes::with_size(kFfiTunReadBuffer);
        std::size_t out_len = 0;
        if (!read(context, buffer.as_mut_slice().data(), kFfiTunReadBuffer, &out_len)) {
            return;
        }
        // Success with zero length means no packet. The callback is called again at once, so any
        // waiting has to happen inside it.
        if (out_len == 0) {
            continue;
        }
        if (out_len > kFfiTunReadBuffer) {
            LOG_ERROR(kLogTarget, "ffi tun read callback returned out_len {} larger than buffer {}", out_len,
                      kFfiTunReadBuffer);
            return;
        }
        buffer.truncate(out_len);
        if (!sender.try_send(std::move(buffer))) {
            return;
        }
    }
}

common::Result<void> spawn_ffi_tun_reader(VpnStackTunReadFn read, void* context,
                                          runtime::Sender<zbytes::Bytes> sender) {
    auto start = std::make_unique<ReaderStart>(ReaderStart{read, context, std::move(sender)});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kEngineThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, reader_thread, start.get());
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code instead of setting errno. On this path the block is
    // still owned here and is freed on return.
    if (rc != 0) {
        return common::fail(fmt::format("spawn ffi tun reader thread failed: {}", std::strerror(rc)));
    }
    // The thread owns the block now and may already have freed it, so it must not be touched after
    // this point.
    start.release();
    return {};
}

}  // namespace vpn_stack::ffi
