#pragma once
// Writers of whole packets into the TUN device. A vectored write takes a list of packets,
// one buffer each, and either takes them all or fails with an I/O error. Writers are used
// only on the thread that owns the connection or table writing through them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"
#include "net/tun/device.hpp"

namespace net::tun {

// Pieces of payload one super-packet is gathered from at most.
inline constexpr std::size_t kMaxSuperPacketPieces = 64;

class TunPacketWriter {
public:
    virtual ~TunPacketWriter() = default;
    // Writes each buffer as one packet; returns the bytes of all of them.
    virtual common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) = 0;
    // One packet.
    common::IoResult<std::size_t> write(std::span<const std::uint8_t> packet);
    // Offload when the device takes super-packets.
    virtual TunDeviceMode mode() const noexcept { return TunDeviceMode::Plain; }
    // The largest packet the device carries (super-packets aside); larger datagrams go to it
    // as fragments.
    virtual std::size_t mtu() const noexcept { return kTunMtu; }
    // One TCP super-packet, which the device cuts into segments of `segment_size` payload
    // bytes: `headers` as `packet::super_packet_headers` builds them, the payload following in
    // pieces. Only a writer in offload mode takes one; on another it is a broken invariant.
    virtual common::IoResult<void> write_super_packet(std::span<const std::uint8_t> headers,
                                                      std::span<const std::span<const std::uint8_t>> payload,
                                                      std::size_t segment_size);
};

// One packet slice as a host callback sees it.
struct PacketSlice {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
};

// The device writer over a host callback that receives a list of slices; a non-zero result
// of the callback is an operating-system error number.
class SliceCallbackWriter final : public TunPacketWriter {
public:
    using Callback = std::function<int(std::span<const PacketSlice>)>;

    explicit SliceCallbackWriter(Callback callback) : callback_(std::move(callback)) {}

    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override;

private:
    Callback callback_;
    bool borrowed_ = false;
};

// The device writer over a `/dev/net/tun` descriptor (see `TunDeviceMode`); the descriptor
// stays owned by the caller. Plain: one write(2) per packet. Offload: each packet goes down
// behind a virtio-net header, and a super-packet behind one that asks the kernel to cut it
// into segments and complete their checksums, gathered with writev(2) from the payload's
// own buffers. An empty buffer is skipped. Holds no state of its own: threads may write
// through one writer at once (each write(2) is one whole packet).
class TunFdWriter final : public TunPacketWriter {
public:
    explicit TunFdWriter(int fd, TunDeviceMode mode = TunDeviceMode::Plain) noexcept : fd_(fd), mode_(mode) {}

    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override;
    TunDeviceMode mode() const noexcept override { return mode_; }
    // The device's own, asked once on first use (kTunMtu when it can't be asked).
    std::size_t mtu() const noexcept override;
    // At most kMaxSuperPacketPieces pieces of payload.
    common::IoResult<void> write_super_packet(std::span<const std::uint8_t> headers,
                                              std::span<const std::span<const std::uint8_t>> payload,
                                              std::size_t segment_size) override;

private:
    int fd_;
    TunDeviceMode mode_;
    mutable std::atomic<std::size_t> mtu_{0};
};

}  // namespace net::tun
