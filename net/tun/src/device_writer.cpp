#include "net/tun/device_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fatal.hpp"

namespace net::tun {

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
    for (const auto& p : packets) {
        for (;;) {
            const ssize_t n = ::write(fd_, p.data(), p.size());
            if (n >= 0) {
                break;
            }
            if (errno != EINTR) {
                return common::io_fail_errno(errno);
            }
        }
        total += p.size();
    }
    return total;
}

}  // namespace net::tun
