#include "net/tun/device_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/fatal.hpp"
#include "net/tun/checksum.hpp"

namespace net::tun {

namespace {

constexpr std::size_t kHeadersLen = 40;  // IPv4 and TCP, neither with options
// Segments gathered into one super-packet at most (iovec entries stay few).
constexpr std::size_t kMaxRunSegments = 64;
constexpr std::uint8_t kFlagPsh = 0x08;
constexpr std::uint8_t kFlagAck = 0x10;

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

std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A data segment that may ride in a super-packet: IPv4 and TCP without options, ACK with
// at most PSH besides, and payload.
struct RunSegment {
    std::uint32_t seq = 0;
    std::size_t payload = 0;
    bool psh = false;
};

std::optional<RunSegment> run_segment(std::span<const std::uint8_t> p) {
    // Version 4 without options, the length of the buffer, DF and no fragment, TCP.
    if (p.size() <= kHeadersLen || p[0] != 0x45 || get16(p.data() + 2) != p.size() || get16(p.data() + 6) != 0x4000 ||
        p[9] != 6 || p[32] != 0x50 || (p[33] & ~kFlagPsh) != kFlagAck) {
        return std::nullopt;
    }
    return RunSegment{get32(p.data() + 24), p.size() - kHeadersLen, (p[33] & kFlagPsh) != 0};
}

// Same addresses, ports, acknowledgment and window.
bool same_flow_state(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::memcmp(a.data() + 12, b.data() + 12, 12) == 0 && std::memcmp(a.data() + 28, b.data() + 28, 4) == 0 &&
           std::memcmp(a.data() + 34, b.data() + 34, 2) == 0;
}

// How many packets from the front of `packets` make one super-packet (1: the first alone).
std::size_t run_length(std::span<const std::span<const std::uint8_t>> packets) {
    const auto first = run_segment(packets[0]);
    if (!first || first->psh) {
        return 1;
    }
    std::size_t total = kHeadersLen + first->payload;
    std::uint32_t next_seq = first->seq + static_cast<std::uint32_t>(first->payload);
    std::size_t n = 1;
    while (n < packets.size() && n < kMaxRunSegments) {
        const auto seg = run_segment(packets[n]);
        if (!seg || seg->seq != next_seq || seg->payload > first->payload ||
            total + seg->payload > kMaxOffloadPacketLen || !same_flow_state(packets[0], packets[n])) {
            break;
        }
        total += seg->payload;
        next_seq += static_cast<std::uint32_t>(seg->payload);
        ++n;
        if (seg->psh || seg->payload < first->payload) {
            break;
        }
    }
    return n;
}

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

common::IoResult<std::size_t> TunPacketWriter::write(std::span<const std::uint8_t> packet) {
    return write_vectored(std::span<const std::span<const std::uint8_t>>(&packet, 1));
}

common::IoResult<std::size_t> SliceCallbackWriter::write_vectored(std::span<const std::span<const std::uint8_t>> packets) {
    std::size_t total = 0;
    std::vector<PacketSlice> slices;
    slices.reserve(packets.size());
    for (const auto& p : packets) {
        total += p.size();
        slices.push_back(PacketSlice{p.data(), p.size()});
    }
    if (total == 0) {
        return 0;
    }
    if (borrowed_) {
        common::fatal("net::tun::tcp", "tun packet callback already borrowed");
    }
    borrowed_ = true;
    const int rc = callback_(slices);
    borrowed_ = false;
    if (rc != 0) {
        return common::io_fail_errno(rc);
    }
    return total;
}

common::IoResult<std::size_t> TunFdWriter::write_vectored(std::span<const std::span<const std::uint8_t>> packets) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < packets.size();) {
        if (packets[i].empty()) {  // nothing to send (and a bare virtio-net header is refused)
            ++i;
            continue;
        }
        const std::size_t run = mode_ == TunDeviceMode::Offload ? run_length(packets.subspan(i)) : 1;
        if (run > 1) {
            if (auto r = write_super_packet(packets.subspan(i, run)); !r) {
                return std::unexpected(std::move(r.error()));
            }
        } else {
            // A zeroed virtio-net header: no offload, the checksums are complete.
            static constexpr VirtioNetHeader kNoOffload{};
            std::array<iovec, 2> iov = {
                iovec{const_cast<VirtioNetHeader*>(&kNoOffload), kVirtioHeaderLen},
                iovec{const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()}};
            const bool offload = mode_ == TunDeviceMode::Offload;
            if (auto r = writev_all(fd_, iov.data() + (offload ? 0 : 1), offload ? 2 : 1); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        for (std::size_t k = i; k < i + run; ++k) {
            total += packets[k].size();
        }
        i += run;
    }
    return total;
}

// The first segment's headers with the run's length and flags, the TCP checksum left
// partial (the pseudo-header sum, as the kernel's own super-packets carry it), then every
// segment's payload.
common::IoResult<void> TunFdWriter::write_super_packet(std::span<const std::span<const std::uint8_t>> segments) {
    std::size_t payload = 0;
    for (const auto& s : segments) {
        payload += s.size() - kHeadersLen;
    }
    std::array<std::uint8_t, kHeadersLen> headers;
    std::memcpy(headers.data(), segments[0].data(), kHeadersLen);
    const std::size_t total = kHeadersLen + payload;
    headers[2] = static_cast<std::uint8_t>(total >> 8);
    headers[3] = static_cast<std::uint8_t>(total);
    headers[10] = headers[11] = 0;
    const std::uint16_t ip_sum = checksum::ipv4_header(std::span(headers).first(20));
    std::memcpy(headers.data() + 10, &ip_sum, 2);
    headers[33] = segments.back()[33];
    std::array<std::uint8_t, 4> source, destination;
    std::memcpy(source.data(), headers.data() + 12, 4);
    std::memcpy(destination.data(), headers.data() + 16, 4);
    const std::uint16_t pseudo = checksum::fold(checksum::pseudo_header_ipv4(source, destination, total - 20));
    std::memcpy(headers.data() + 36, &pseudo, 2);

    VirtioNetHeader vnet;
    vnet.flags = kNeedsChecksum;
    vnet.gso_type = kGsoTcpV4;
    vnet.hdr_len = kHeadersLen;
    vnet.gso_size = static_cast<std::uint16_t>(segments[0].size() - kHeadersLen);
    vnet.csum_start = 20;
    vnet.csum_offset = 16;

    std::array<iovec, kMaxRunSegments + 2> iov;
    iov[0] = iovec{&vnet, kVirtioHeaderLen};
    iov[1] = iovec{headers.data(), kHeadersLen};
    for (std::size_t k = 0; k < segments.size(); ++k) {
        iov[k + 2] = iovec{const_cast<std::uint8_t*>(segments[k].data()) + kHeadersLen, segments[k].size() - kHeadersLen};
    }
    return writev_all(fd_, iov.data(), static_cast<int>(segments.size() + 2));
}

}  // namespace net::tun
