#pragma once
// The two stages that connect the relay's pump to the user-space TCP endpoint of a TUN flow:
// the head of the device-to-internet direction (payload the application sent, in order) and
// the tail of the internet-to-device direction (bytes queued for the endpoint to send as
// segments). Both share the connection's record and live on its worker thread; each borrows
// the record only for one synchronous step, never across a wait.

#include <cstddef>
#include <optional>

#include "net/tun/tcb.hpp"
#include "runtime/io_trait.hpp"

namespace net::tun::tcp {

// Through a plain device a chunk is one segment's payload, with room for its headers in front.
inline constexpr std::size_t kStageSegmentSize = 1320;
// One upstream read fills up to 48 segments (63,360 bytes): fewer reads per byte.
inline constexpr std::size_t kStageSegmentsPerRead = 48;
// Through a device in offload mode a chunk is one super-packet's payload, and one upstream
// read fills up to this many.
inline constexpr std::size_t kOffloadSegmentsPerRead = 4;

// Room in front of a chunk for the IPv4 and TCP headers (and the prefix) of its segment.
constexpr std::size_t header_room(bool prefix) noexcept { return prefix ? 84 : 80; }

class TunDeviceToInternetSourceStage final : public runtime::SourceStage {
public:
    TunDeviceToInternetSourceStage(TcbRef record, SignalReceiver read_signal)
        : record_(std::move(record)), read_signal_(std::move(read_signal)) {}

    // Count 1 when payload was added, 0 after a signal that brought none; end of stream after
    // the peer's FIN; "tun tcb aborted by peer" after a reset.
    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override;

private:
    bool take_into(zbytes::BytesListWriter& writer);
    // Synchronous reads of the record: a coroutine keeps no borrow alive across a wait.
    bool aborted();

    TcbRef record_;
    SignalReceiver read_signal_;
    bool read_signal_closed_ = false;
};

class TunInternetToDeviceSinkStage final : public runtime::SinkStage {
public:
    TunInternetToDeviceSinkStage(TcbRef record, SignalReceiver drain_signal)
        : record_(std::move(record)), drain_signal_(std::move(drain_signal)) {}

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    runtime::StageProbe prepare() override;

private:
    // Takes what the send limit allows from the front of `list` into the endpoint's queue and
    // sends; none when there is no room.
    std::optional<common::IoResult<std::size_t>> try_queue(zbytes::BytesList& list);
    // Synchronous reads of the record: a coroutine keeps no borrow alive across a wait.
    bool unsent_empty();

    TcbRef record_;
    SignalReceiver drain_signal_;
};

// Moves `n` bytes (at most the list's length) from the front of `list`: whole chunks while
// they fit, then a copy of the head of the first one that does not.
zbytes::BytesList take_front(zbytes::BytesList& list, std::size_t n, std::size_t headroom);
// A chunk the send path can build its segment in front of: owned, with `headroom` in front
// and nothing spare behind; else a copy with exactly that headroom.
zbytes::Bytes with_header_room(zbytes::Bytes chunk, std::size_t headroom);
// A chunk to queue through a device in offload mode: as it is while at least half of the
// buffer behind its start is used, else (a short read into a super-packet's buffer) a copy
// of just its bytes, so that queued bytes never hold much more memory than themselves.
zbytes::Bytes compact_chunk(zbytes::Bytes chunk);

}  // namespace net::tun::tcp
