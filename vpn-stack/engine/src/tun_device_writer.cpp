/*
 * Passes a batch of packets to the device in one call and returns their summed sizes, or the
 * device's error.
 */
#include "vpn_stack/engine/tun_device_writer.hpp"

namespace vpn_stack {

common::IoResult<std::size_t> TunDeviceWriter::write_vectored(std::span<const std::span<const std::uint8_t>> packets) {
    if (auto written = device_->write_packets(packets); !written) {
        return std::unexpected(written.error());
    }
    std::size_t total = 0;
    for (const auto& packet : packets) total += packet.size();
    return total;
}

}  // namespace vpn_stack
