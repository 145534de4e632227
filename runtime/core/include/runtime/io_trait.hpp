#pragma once
// The stage interface of a relayed direction: one `SourceStage` fills the direction's
// buffer, and a chain of `SinkStage`s, linked through `SinkNode`s, carries the bytes out.
// Before the first byte the chain agrees on chunk geometry (`StageProbe`) and is handed
// the connect target (`ConnectAddr`) from head to tail.
//
// All stages of a connection live on its worker thread. Stage operations that wait return
// a `Task` the caller awaits to its end (or destroys) before it touches the chain again;
// the list and the `next` node they receive outlive that task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "runtime/connect_addr.hpp"
#include "runtime/task.hpp"
#include "zbytes/bytes_list.hpp"
#include "zbytes/bytes_list_writer.hpp"
#include "zbytes/chunk_plan.hpp"

namespace runtime {

// The buffer multiplier of a stage that ends in a socket: a direction then moves up to
// 8,192 × 16 bytes per read and per write, so a bulk transfer costs few system calls.
inline constexpr std::size_t kSocketSinkBufferMultiplier = 16;

// Sizing hints of one stage, or of a merged chain.
struct StageProbe {
    std::optional<std::size_t> segment_size;
    std::optional<std::size_t> segments_per_read;
    std::optional<std::size_t> buffer_multiplier;
    std::size_t headroom = 0;
    std::size_t tailroom = 0;
    // false: these hints stand alone; the stages after this one are not passed above it.
    bool merge_downstream = true;

    // Options merge by minimum, rooms add up; an own probe that does not merge stands alone.
    static StageProbe merge(const StageProbe& own, const StageProbe& downstream);
    // Bytes one read of the source may bring: segment size × segments per read, else 8,192.
    std::size_t max_pump_bytes() const noexcept;
    // How many such reads the direction buffer holds (default 2).
    std::size_t direction_buffer_multiplier() const noexcept;
    // The chunk plan of a direction buffer under these hints.
    zbytes::ChunkPlan chunk_plan() const noexcept;

    bool operator==(const StageProbe&) const = default;
};

class SinkNode;

class SinkStage {
public:
    virtual ~SinkStage() = default;

    // Takes bytes from the front of `list`, hands what it produces to `next`, and resolves to
    // the count it consumed (possibly less than the list holds).
    virtual Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode* next) = 0;
    // Ends the direction here (orderly without `error`, abortive with it), then passes the
    // same shutdown on to `next`.
    virtual Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, SinkNode* next) = 0;
    // Pushes out what this stage holds back; does not pass itself on.
    virtual Task<common::IoResult<void>> flush(SinkNode* next) = 0;
    // True while a later flush or write has work to finish.
    virtual bool has_pending_work() const { return false; }
    // Called once when the chain is prepared; returns the address for the next stage.
    virtual ConnectAddr convert_connect_addr(ConnectAddr addr) { return addr; }
    // The merged hints of the stages after this one.
    virtual void set_downstream_probe(const StageProbe&) {}
    // This stage's own hints.
    virtual StageProbe prepare() { return {}; }
};

// What one `pump_once` brought.
struct PumpProgress {
    std::size_t bytes = 0;
    bool end_of_stream = false;
};

class SourceStage {
public:
    virtual ~SourceStage() = default;
    // Reads once into `writer`; resolves only when bytes were added, the end was seen or an
    // error occurred (a read that would block waits for readiness inside).
    virtual Task<common::IoResult<PumpProgress>> pump_once(zbytes::BytesListWriter& writer) = 0;
};

class SinkNode {
public:
    explicit SinkNode(std::unique_ptr<SinkStage> stage) noexcept : stage_(std::move(stage)) {}
    SinkNode(SinkNode&&) noexcept = default;
    SinkNode& operator=(SinkNode&&) noexcept = default;

    // Links `node` behind this one; an existing next chain is destroyed first.
    void set_next(SinkNode node);
    SinkNode* next() noexcept { return next_.get(); }
    SinkStage& stage() noexcept { return *stage_; }

    // Whether any stage of the chain from here on has pending work.
    bool has_pending_work() const;
    // The merged probe of this node and all after it; every stage learns the merged hints of
    // the stages behind it on the way (tail first).
    StageProbe probe_chain();
    // Probes the chain, then hands `addr` through every stage's conversion, head first.
    void prepare(ConnectAddr addr);
    // Flushes every stage in order; the first error ends it.
    Task<common::IoResult<void>> flush_chain();

    // The forwarding steps used inside stage operations. Without a next node a write
    // consumes the whole list and a shutdown succeeds.
    static Task<common::IoResult<std::size_t>> write_to_next(SinkNode* node, zbytes::BytesList& list);
    static Task<common::IoResult<void>> shutdown_next(SinkNode* node, std::optional<common::IoError> error);

private:
    std::unique_ptr<SinkStage> stage_;
    std::unique_ptr<SinkNode> next_;
};

}  // namespace runtime
