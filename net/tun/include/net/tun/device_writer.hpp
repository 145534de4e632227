#pragma once
// Writers of whole packets into the TUN device. A vectored write takes a list of packets,
// one buffer each, and either takes them all or fails with an I/O error. Writers are used
// only on the thread that owns the connection or table writing through them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"

namespace net::tun {

class TunPacketWriter {
public:
    virtual ~TunPacketWriter() = default;
    // Writes each buffer as one packet; returns the bytes of all of them.
    virtual common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) = 0;
    // One packet.
    common::IoResult<std::size_t> write(std::span<const std::uint8_t> packet);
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

// The device writer over a `/dev/net/tun` descriptor opened without packet information: the
// kernel takes exactly one packet per write(2), so a list is a loop of writes. The
// descriptor stays owned by the caller.
class TunFdWriter final : public TunPacketWriter {
public:
    explicit TunFdWriter(int fd) noexcept : fd_(fd) {}

    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override;

private:
    int fd_;
};

}  // namespace net::tun
