#pragma once
// The TUN side of the C interface: the host's read callback polled by "ffi-tun-reader", and
// the engine's packet writer over the host's write callback.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "runtime/channel.hpp"
#include "vpn_stack/c_api/vpn_stack.h"
#include "vpn_stack/routing/config.hpp"
#include "zbytes/bytes.hpp"

namespace vpn_stack::ffi {

// One read buffer per packet; a callback that reports more ends the reader.
inline constexpr std::size_t kFfiTunReadBuffer = 1444;

// The library's default callbacks: both answer false at once. The engine knows them by address.
extern "C" bool vpn_stack_noop_tun_read(void* context, std::uint8_t* buf, std::size_t capacity, std::size_t* out_len);
extern "C" bool vpn_stack_noop_tun_write(void* context, const VpnStackPacket* packets, std::size_t count);

class FfiTunPacketWriter final : public TunPacketWriter {
public:
    FfiTunPacketWriter(VpnStackTunWriteFn write, void* context) : write_(write), context_(context) {}
    // One callback per batch (an empty batch too); false is "ffi tun write callback failed".
    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override;

private:
    VpnStackTunWriteFn write_;
    void* context_;
};

// The reader loop: polls `read` until it answers false, reports an oversized length or the
// channel's receiver is gone.
void run_ffi_tun_reader(VpnStackTunReadFn read, void* context, runtime::Sender<zbytes::Bytes> sender);

// Starts the loop on a detached "ffi-tun-reader" thread with a 1 MiB stack; the system's
// error text when the thread can't be created.
common::Result<void> spawn_ffi_tun_reader(VpnStackTunReadFn read, void* context,
                                          runtime::Sender<zbytes::Bytes> sender);

}  // namespace vpn_stack::ffi
