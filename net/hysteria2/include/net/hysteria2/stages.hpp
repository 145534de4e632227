#pragma once
// The two stages of a connection carried by a Hysteria2 stream: the sink at the end of the
// device-to-internet direction starts the connect and writes into the stream; the source at
// the head of the internet-to-device direction hands the stream's bytes to the pump. They
// meet in a `Hysteria2SharedTcpStream`.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "net/hysteria2/session.hpp"
#include "net/tcp/connector_gate.hpp"
#include "runtime/io_trait.hpp"

namespace net::hysteria2 {

class Hysteria2SharedTcpStream {
public:
    void install(Hysteria2StreamHandle handle);
    void fail(std::shared_ptr<const common::IoError> error);
    connector_gate::ConnectGate gate() const { return gate_; }
    const std::optional<Hysteria2StreamHandle>& handle() const noexcept { return handle_; }

private:
    connector_gate::ConnectGate gate_;
    std::optional<Hysteria2StreamHandle> handle_;
};

class Hysteria2ClientDeviceToInternetSinkStage final : public runtime::SinkStage {
public:
    explicit Hysteria2ClientDeviceToInternetSinkStage(std::shared_ptr<Hysteria2SharedTcpStream> shared)
        : shared_(std::move(shared)) {}

    void set_pending_connect(Hysteria2PendingConnect connect) { pending_ = std::move(connect); }

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    // The connect starts in the first flush even when the client sends nothing.
    bool has_pending_work() const override { return pending_.has_value(); }
    runtime::StageProbe prepare() override;

private:
    runtime::Task<common::IoResult<void>> ensure_stream_connected();
    common::IoResult<Hysteria2StreamHandle*> write_half();

    std::optional<Hysteria2PendingConnect> pending_;
    std::shared_ptr<Hysteria2SharedTcpStream> shared_;
    std::optional<Hysteria2StreamHandle> handle_;
};

class Hysteria2ClientInternetToDeviceSourceStage final : public runtime::SourceStage {
public:
    explicit Hysteria2ClientInternetToDeviceSourceStage(std::shared_ptr<Hysteria2SharedTcpStream> shared)
        : shared_(std::move(shared)) {}
    runtime::Task<common::IoResult<runtime::PumpProgress>> pump_once(zbytes::BytesListWriter& writer) override;

private:
    std::size_t move_queued(zbytes::BytesListWriter& writer);

    std::deque<std::vector<std::uint8_t>> queued_;
    std::size_t front_offset_ = 0;
    std::shared_ptr<Hysteria2SharedTcpStream> shared_;
    std::shared_ptr<StreamPipe> pipe_;
    bool waiting_for_connect_ = true;
};

}  // namespace net::hysteria2
