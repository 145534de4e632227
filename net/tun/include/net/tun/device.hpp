#pragma once
// How the TUN device's descriptor is opened, and the virtio-net header of the offload mode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace net::tun {

enum class TunDeviceMode : std::uint8_t {
    // IFF_TUN|IFF_NO_PI: one IPv4 packet per read(2) and write(2), nothing in front.
    Plain,
    // IFF_TUN|IFF_NO_PI|IFF_VNET_HDR with TUN_F_CSUM|TUN_F_TSO4: every packet, either way,
    // starts with a virtio-net header. The kernel hands over TCP super-packets of up to
    // 64 KiB (their checksum left partial) and takes them from us, so a window of data
    // costs one system call instead of one per segment.
    Offload,
};

// The virtio-net header (struct virtio_net_hdr) in front of every packet in offload mode.
inline constexpr std::size_t kVirtioHeaderLen = 10;
// The largest packet in offload mode: an IPv4 total length is 16 bits.
inline constexpr std::size_t kMaxOffloadPacketLen = 65535;

// The MTU of the engine's TUN device, and what a writer assumes when it can't ask the device.
inline constexpr std::size_t kTunMtu = 1380;

// Opens `/dev/net/tun` as the TUN device `name` in `mode`, non-blocking and close-on-exec,
// in the caller's network namespace; returns the descriptor. A name with "%d" in it (e.g.
// "tun%d") lets the kernel number the device; `tun_device_name` tells the name it chose.
common::IoResult<int> open_tun_device(std::string_view name, TunDeviceMode mode);

// The interface name of an open TUN descriptor.
common::IoResult<std::string> tun_device_name(int fd);
// The MTU of the interface of an open TUN descriptor.
common::IoResult<std::size_t> tun_device_mtu(int fd);

}  // namespace net::tun
