#pragma once
// The reading side of a `/dev/net/tun` descriptor: one packet per read(2), in the device's
// mode. In offload mode the virtio-net header is dropped; a TCP packet may then be a
// super-packet of many segments (one segment to the endpoint) whose checksum the kernel left
// partial, which is why nothing read here has its checksum checked.

#include "common/error.hpp"
#include "net/tun/device.hpp"
#include "zbytes/bytes.hpp"

namespace net::tun {

class TunFdReader {
public:
    // The descriptor stays owned by the caller.
    TunFdReader(int fd, TunDeviceMode mode) noexcept : fd_(fd), mode_(mode) {}

    // The next IPv4 packet, nothing in front of it, or the read's error (WouldBlock when
    // none is waiting on a non-blocking descriptor).
    common::IoResult<zbytes::Bytes> read();

private:
    int fd_;
    TunDeviceMode mode_;
    // Every read lands here (64 KiB); a packet of up to 16 KiB is copied out so the buffer
    // serves the next read, a larger one takes the buffer with it.
    zbytes::Bytes spare_;
};

}  // namespace net::tun
