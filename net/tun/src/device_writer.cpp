/*
 * Sends IP packets either to a tun descriptor or to a callback, with one shared interface for
 * single packets, batches and TCP super-packets. On a descriptor one writev call is one packet, so
 * the virtio-net header, packet headers and payload pieces are gathered into a single call. A
 * super-packet leaves its checksum, and where needed its segmentation, to the kernel, which the
 * virtio-net header describes.
 */
#include "net/tun/device_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/fatal.hpp"
#include "net/tun/packet.hpp"

namespace net::tun {

namespace {

// struct virtio_net_hdr (linux/virtio_net.h, which C++ can't include: it names a field
// `class`); fields in host order, as the device reads them without TUNSETVNETLE/BE.
struct VirtioNetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VirtioNetHeader) == kVirtioHeaderLen);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint16_t kTcpChecksumOffset = 16;

// Only EINTR is retried, and with the whole vector, since a tun device takes a packet in one call.
// EAGAIN from a full non-blocking device goes back to the caller.
common::IoResult<void> writev_all(int fd, const iovec* iov, int count) {
    for (;;) {
        if (::writev(fd, iov, count) >= 0) {
            return {};
        }
        if (errno != EINTR) {
            return common::io_fail_errno(errno);
        }
    }
}

}  // namespace

// Zero in mtu_ means not asked yet. Relaxed order is enough because the value guards no other
// data, and racing threads merely repeat the query. The fallback is cached as well, so neither a
// failed query nor a later MTU change leads to another lookup.
std::size_t TunFdWriter::mtu() const noexcept {
    std::size_t known = mtu_.load(std::memory_order_relaxed);
    if (known == 0) {
        known = tun_device_mtu(fd_).value_or(kTunMtu);
        mtu_.store(known, std::memory_order_relaxed);
    }
    return known;
}

common::IoResult<std::size_t> TunPacketWriter::write(std::span<const std::uint8_t> packet) {
    // A single packet is sent as a batch of one, so write_vectored is the only path to maintain.
    return write_vectored(std::span<const std::span<const std::uint8_t>>(&packet, 1));
}

common::IoResult<std::size_t> SliceCallbackWriter::write_vectored(std::span<const std::span<const std::uint8_t>> packets) {
    std::size_t total = 0;
    std::vector<PacketSlice> slices;
    slices.reserve(packets.size());
    for (const auto& p : packets) {
        total += p.size();
        // The slices point into the caller's buffers and own nothing.
        slices.push_back(PacketSlice{p.data(), p.size()});
    }
    // A batch without any bytes never reaches the callback, but an empty packet among others does.
    if (total == 0) {
        return 0;
    }
    // Catches a callback that writes through this same writer while it is still running.
    if (borrowed_) {
        common::fatal("net::tun::tcp", "tun packet callback already borrowed");
    }
    borrowed_ = true;
    const int rc = callback_(slices);
    // Cleared before the result is checked, so a failed callback leaves the writer usable.
    borrowed_ = false;
    if (rc != 0) {
        return common::io_fail_errno(rc);
    }
    return total;
}

// Packets go out one by one, and the first error ends the batch: earlier packets have been sent by
// then, though their byte count isn't returned. The count leaves out virtio-net headers, so
// packets of 1500, 0 and 1500 bytes give 3000.
common::IoResult<std::size_t> TunFdWriter::write_vectored(std::span<const std::span<const std::uint8_t>> packets) {
    // A zeroed virtio-net header: no offload, the checksums are complete.
    static constexpr VirtioNetHeader kNoOffload{};
    const bool offload = mode_ == TunDeviceMode::Offload;
    std::size_t total = 0;
    for (const auto& packet : packets) {
        if (packet.empty()) {  // nothing to send (and a bare virtio-net header is refused)
            continue;
        }
        std::array<iovec, 2> iov = {iovec{const_cast<VirtioNetHeader*>(&kNoOffload), kVirtioHeaderLen},
                                    iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        // Without offload the vector starts at its second entry, which leaves the virtio-net
        // header out.
        if (auto r = writev_all(fd_, iov.data() + (offload ? 0 : 1), offload ? 2 : 1); !r) {
            return std::unexpected(std::move(r.error()));
        }
        total += packet.size();
    }
    return total;
}

// The headers must hold one IPv4 and one TCP header, with the TCP checksum field already set to
// the uncomplemented pseudo-header sum, because the kernel adds the rest on top of it. Broken
// preconditions are fatal, not reported as errors.
common::IoResult<void> TunFdWriter::write_super_packet(std::span<const std::uint8_t> headers,
                                                       std::span<const std::span<const std::uint8_t>> payload,
                                                       std::size_t segment_size) {
    if (mode_ != TunDeviceMode::Offload || payload.size() > kMaxSuperPacketPieces ||
        headers.size() != packet::kSuperPacketHeadersLen || segment_size == 0 || segment_size > 0xffff) {
        common::fatal("net::tun", "super-packet for a device that can't take it");
    }
    std::size_t payload_len = 0;
    for (const auto& piece : payload) {
        payload_len += piece.size();
    }
    VirtioNetHeader vnet;
    vnet.flags = kNeedsChecksum;
    vnet.hdr_len = static_cast<std::uint16_t>(headers.size());
    // The kernel sums from here to the end of the packet and stores the result csum_offset bytes
    // further on, in the TCP checksum field.
    vnet.csum_start = packet::kIpv4HeaderLen;
    vnet.csum_offset = kTcpChecksumOffset;
    // A payload that fits one segment is sent as an ordinary packet with only its checksum left
    // open. With a segment size of 1448, 1448 bytes need no segmentation, while 4000 are split
    // into 1448, 1448 and 1104.
    if (payload_len > segment_size) {
        vnet.gso_type = kGsoTcpV4;
        vnet.gso_size = static_cast<std::uint16_t>(segment_size);
    }
    // Two extra entries for the virtio-net header and the packet headers; entries past the count
    // given to writev stay unset.
    std::array<iovec, kMaxSuperPacketPieces + 2> iov;
    iov[0] = iovec{&vnet, kVirtioHeaderLen};
    iov[1] = iovec{const_cast<std::uint8_t*>(headers.data()), headers.size()};
    for (std::size_t k = 0; k < payload.size(); ++k) {
        iov[k + 2] = iovec{const_cast<std::uint8_t*>(payload[k].data()), payload[k].size()};
    }
    return writev_all(fd_, iov.data(), static_cast<int>(payload.size() + 2));
}

// Fallback for writers without super-packet support; reaching it is a caller's error, so it ends
// the process.
common::IoResult<void> TunPacketWriter::write_super_packet(std::span<const std::uint8_t>,
                                                           std::span<const std::span<const std::uint8_t>>,
                                                           std::size_t) {
    common::fatal("net::tun", "super-packet for a device that can't take it");
}

}  // namespace net::tun
