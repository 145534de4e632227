#pragma once
// The device writer of the engine's TUN settings as the packet writer the TUN side's tables
// and endpoints write through.

#include <memory>

#include "net/tun/device_writer.hpp"
#include "vpn_stack/routing/config.hpp"

namespace vpn_stack {

class TunDeviceWriter final : public net::tun::TunPacketWriter {
public:
    explicit TunDeviceWriter(std::shared_ptr<vpn_stack::TunPacketWriter> device) : device_(std::move(device)) {}

    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override;
    net::tun::TunDeviceMode mode() const noexcept override {
        return device_->offload() ? net::tun::TunDeviceMode::Offload : net::tun::TunDeviceMode::Plain;
    }
    common::IoResult<void> write_super_packet(std::span<const std::uint8_t> headers,
                                              std::span<const std::span<const std::uint8_t>> payload,
                                              std::size_t segment_size) override {
        return device_->write_super_packet(headers, payload, segment_size);
    }

private:
    std::shared_ptr<vpn_stack::TunPacketWriter> device_;
};

}  // namespace vpn_stack
