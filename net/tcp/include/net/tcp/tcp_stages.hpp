#pragma once
// The stages that join a connection's chains to real TCP sockets:
// - `TcpConnectorWriteSinkStage`, the last sink of an outbound chain over TCP: keeps the
//   connect address handed down the chain, connects on the first flush or write, and writes
//   to the connector's stream;
// - `TcpConnectorReadSourceStage`, the head of the return direction: waits for the
//   connector's gate, then reads its stream;
// - `TcpReadSourceStage` and `TcpWriteSinkStage`: the same roles over a connected stream.
// A shutdown without an error ends the stream in order (FIN); with an error it resets the
// connection, so that an aborted relay never looks complete to the peer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/tcp/tcp_connector.hpp"
#include "runtime/io_trait.hpp"
#include "runtime/io/tcp.hpp"

namespace net::tcp {

class TcpConnectorWriteSinkStage final : public runtime::SinkStage {
public:
    explicit TcpConnectorWriteSinkStage(std::shared_ptr<TcpConnector> connector);

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    bool has_pending_work() const override { return pending_target_.has_value(); }
    runtime::ConnectAddr convert_connect_addr(runtime::ConnectAddr addr) override;
    runtime::StageProbe prepare() override;

private:
    // Sums and counts of the timed steps since the last timing line; they saturate.
    struct Timing {
        std::uint64_t connect_ns = 0;
        std::uint64_t write_ns = 0;
        std::uint64_t flush_ns = 0;
        std::uint64_t connect_calls = 0;
        std::uint64_t write_calls = 0;
        std::uint64_t write_bytes = 0;
        std::uint64_t flush_calls = 0;
        std::chrono::steady_clock::time_point last_report;
    };

    runtime::Task<common::IoResult<void>> connect_step();
    void report_timing();

    std::optional<runtime::ConnectAddr> pending_target_;
    Timing timing_;
    std::shared_ptr<TcpConnector> connector_;
};

class TcpConnectorReadSourceStage final : public runtime::SourceStage {
public:
    explicit TcpConnectorReadSourceStage(std::shared_ptr<TcpConnector> connector) : connector_(std::move(connector)) {}
    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override;

private:
    std::shared_ptr<TcpConnector> connector_;
};

class TcpReadSourceStage final : public runtime::SourceStage {
public:
    explicit TcpReadSourceStage(runtime::TcpReadHalf half) : half_(std::move(half)) {}
    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override;

private:
    runtime::TcpReadHalf half_;
};

class TcpWriteSinkStage final : public runtime::SinkStage {
public:
    explicit TcpWriteSinkStage(runtime::TcpWriteHalf half) : half_(std::move(half)) {}

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;

private:
    runtime::TcpWriteHalf half_;
};

}  // namespace net::tcp
