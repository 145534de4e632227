/*
 * Opens a Linux tun device, queries its name and MTU, and reads packets from it. In offload mode
 * each packet on the descriptor is preceded by a virtio-net header, which the reader strips so
 * that callers see bare IP packets in both modes. The mode given to the reader therefore has to
 * match the one the device was opened with.
 */
#include "net/tun/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "net/tun/device_reader.hpp"

namespace net::tun {

namespace {

constexpr std::size_t kReadBufferLen = kVirtioHeaderLen + kMaxOffloadPacketLen;
// Packets up to a quarter of the read buffer are copied out of it: a packet waiting in a
// connection's read queue never holds more than four times its size.
constexpr std::size_t kCopiedPacketLen = kReadBufferLen / 4;

common::IoResult<int> fail_closing(int fd) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return common::io_fail_errno(err);
}

}  // namespace

// On success the caller owns the descriptor; each failure after the open closes it.
common::IoResult<int> open_tun_device(std::string_view name, TunDeviceMode mode) {
    // The name needs a terminating NUL inside IFNAMSIZ (16) bytes, so 15 characters pass and 16
    // are refused. The zeroed ifreq supplies the NUL.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return common::io_fail(common::IoErrorKind::InvalidInput, fmt::format("bad tun device name \"{}\"", name));
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return common::io_fail_errno(errno);
    }
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte prefix that would otherwise precede each packet.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (mode == TunDeviceMode::Offload) {
        ifr.ifr_flags |= IFF_VNET_HDR;
    }
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        return fail_closing(fd);
    }
    // The kernel must agree on the header size used by the reader and writer. Segmentation offload
    // is requested for TCP over IPv4 only, and it depends on checksum offload.
    if (mode == TunDeviceMode::Offload) {
        int header_len = kVirtioHeaderLen;
        if (::ioctl(fd, TUNSETVNETHDRSZ, &header_len) != 0 ||
            ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0) {
            return fail_closing(fd);
        }
    }
    return fd;
}

common::IoResult<std::string> tun_device_name(int fd) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) {
        return common::io_fail_errno(errno);
    }
    return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

common::IoResult<std::size_t> tun_device_mtu(int fd) {
    auto name = tun_device_name(fd);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    // The MTU belongs to the network interface, so it is asked for by name on an ordinary socket,
    // not on the tun descriptor.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return common::io_fail_errno(errno);
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name->data(), std::min(name->size(), std::size_t{IFNAMSIZ - 1}));
    const int rc = ::ioctl(sock, SIOCGIFMTU, &ifr);
    const int err = errno;
    ::close(sock);
    if (rc != 0) {
        return common::io_fail_errno(err);
    }
    return static_cast<std::size_t>(ifr.ifr_mtu);
}

common::IoResult<zbytes::Bytes> TunFdReader::read() {
    // The buffer survives reads that copy their packet out. The path at the end gives it away,
    // after which a new one has to be allocated here.
    if (spare_.len() != kReadBufferLen) {
        spare_ = zbytes::Bytes::with_reserve(kReadBufferLen, zbytes::ChunkPlan{});
    }
    const std::size_t skip = mode_ == TunDeviceMode::Offload ? kVirtioHeaderLen : 0;
    ssize_t n = 0;
    do {
        n = ::read(fd_, spare_.as_mut_slice().data(), kReadBufferLen);
    } while (n < 0 && errno == EINTR);
    // The descriptor is opened non-blocking, so having no packet waiting also arrives here, as
    // EAGAIN.
    if (n < 0) {
        return common::io_fail_errno(errno);
    }
    // A read no longer than the header gives an empty packet, not an error; the comparison also
    // keeps the unsigned subtraction from wrapping.
    const std::size_t len = static_cast<std::size_t>(n) > skip ? static_cast<std::size_t>(n) - skip : 0;
    if (len <= kCopiedPacketLen) {
        zbytes::Bytes packet = zbytes::Bytes::with_reserve(len, zbytes::ChunkPlan{});
        if (len > 0) {
            std::memcpy(packet.as_mut_slice().data(), spare_.as_slice().data() + skip, len);
        }
        return packet;
    }
    zbytes::Bytes packet = std::move(spare_);
    // Truncation comes first because skip + len counts from the start of the buffer. With a
    // 10-byte header, a read of 60010 is cut to 60010 and then loses 10 at the front.
    packet.truncate(skip + len);
    packet.pop_front(skip);
    return packet;
}

}  // namespace net::tun
