#pragma once
// The client-to-server stage of a Trojan connection. It sits in front of the TLS sink stage:
// the first connect address it sees makes it queue the request header, which the next stage
// must accept whole before any application byte moves. There is no server-to-client stage:
// the server's bytes come back unframed.

#include <optional>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "runtime/io_trait.hpp"
#include "zbytes/bytes_list.hpp"

namespace net::trojan {

class TrojanClientDeviceToInternetSinkStage final : public runtime::SinkStage {
public:
    // Only the endpoint's password is used here; the target goes into the header.
    TrojanClientDeviceToInternetSinkStage(const TrojanEndpoint& endpoint, ProxyConnectParam target);

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    // Passed on to the next stage unchanged.
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    // Pushes the queued header once; does not flush the next stage.
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    bool has_pending_work() const override;
    // Queues the header on the first call; the address (the proxy server's) passes unchanged.
    runtime::ConnectAddr convert_connect_addr(runtime::ConnectAddr addr) override;

private:
    runtime::Task<common::IoResult<void>> push_pending(runtime::SinkNode* next);
    std::unexpected<common::IoError> header_failure() const { return std::unexpected(error_->copy()); }

    ProxyConnectParam target_;
    TrojanEndpoint endpoint_;
    // Header bytes the next stage has not taken yet.
    zbytes::BytesList pending_;
    // A header that could not be built. It stays: a stage without its header must never let
    // payload through, however often it is called.
    std::optional<common::IoError> error_;
    bool header_built_ = false;
};

}  // namespace net::trojan
