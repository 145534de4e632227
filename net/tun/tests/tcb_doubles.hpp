#pragma once
// Test doubles of the endpoint's surroundings: a device writer that captures packets (and
// super-packets, in offload mode) and a
// fake clock that runs the record's timer when it is moved on.

#include <cerrno>
#include <vector>

#include "net/tun/packet.hpp"
#include "net/tun/tcb.hpp"

namespace net::tun::tcp::testing {

class CapturingWriter final : public TunPacketWriter {
public:
    TunDeviceMode device_mode = TunDeviceMode::Plain;

    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override {
        ++calls;
        if (fail_next > 0) {
            --fail_next;
            return common::io_fail_errno(ENOBUFS);
        }
        std::size_t total = 0;
        for (const auto& p : packets) {
            if (drop_every > 0 && ++data_seen % drop_every == 0) {
                continue;
            }
            packets_.emplace_back(p.begin(), p.end());
            total += p.size();
        }
        return total;
    }
    TunDeviceMode mode() const noexcept override { return device_mode; }
    // Kept whole, as one packet, beside the segment size it asked for.
    common::IoResult<void> write_super_packet(std::span<const std::uint8_t> headers,
                                              std::span<const std::span<const std::uint8_t>> payload,
                                              std::size_t segment_size) override {
        ++calls;
        if (fail_next > 0) {
            --fail_next;
            return common::io_fail_errno(ENOBUFS);
        }
        auto& packet = packets_.emplace_back(headers.begin(), headers.end());
        for (const auto& piece : payload) {
            packet.insert(packet.end(), piece.begin(), piece.end());
        }
        super_packet_segment_sizes.push_back(segment_size);
        return {};
    }

    // Every packet written so far, parsed, and forgotten.
    std::vector<TunTcpSegment> take() {
        std::vector<TunTcpSegment> out;
        for (auto& raw : packets_) {
            auto parsed = packet::parse_ipv4_tcp(zbytes::Bytes::from_vec_with_start(raw, 0));
            if (parsed) {
                out.push_back(std::move(*parsed));
            } else {
                ++unparsable;
            }
        }
        packets_.clear();
        return out;
    }
    std::vector<std::vector<std::uint8_t>>& raw() { return packets_; }

    std::vector<std::size_t> super_packet_segment_sizes;
    int calls = 0;
    int unparsable = 0;
    int fail_next = 0;
    int drop_every = 0;
    int data_seen = 0;

private:
    std::vector<std::vector<std::uint8_t>> packets_;
};

class FakeDriver final : public TcbTimerDriver {
public:
    runtime::Time now() override { return clock; }
    bool arm(TcbWeak record, runtime::Time deadline, std::uint64_t generation) override {
        if (refuse) return false;
        armed.push_back({std::move(record), deadline, generation});
        return true;
    }
    // Moves the clock on and runs every timer that falls due on the way, in deadline order.
    void advance(runtime::Duration d) {
        const runtime::Time end = *clock.add_duration(d);
        for (;;) {
            auto due = armed.end();
            for (auto it = armed.begin(); it != armed.end(); ++it) {
                if (it->deadline <= end && (due == armed.end() || it->deadline < due->deadline)) due = it;
            }
            if (due == armed.end()) break;
            Armed a = std::move(*due);
            armed.erase(due);
            if (clock < a.deadline) clock = a.deadline;
            if (auto next = timer_wake(a.record, a.deadline, a.generation)) {
                armed.push_back({a.record, *next, a.generation});
            }
        }
        clock = end;
    }

    struct Armed {
        TcbWeak record;
        runtime::Time deadline;
        std::uint64_t generation;
    };
    runtime::Time clock{100, 0};
    std::vector<Armed> armed;
    // Refuses every timer, as a worker whose task table is full does.
    bool refuse = false;
};

}  // namespace net::tun::tcp::testing
