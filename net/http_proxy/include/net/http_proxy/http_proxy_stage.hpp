#pragma once
// The last stage of a local proxy client's reply direction: it writes the server's bytes to
// the client connection, preceded for a CONNECT tunnel by the "200 Connection Established"
// reply.

#include <memory>
#include <optional>

#include "runtime/io_trait.hpp"
#include "runtime/io/tcp.hpp"
#include "zbytes/bytes_list.hpp"

namespace net::http_proxy {

class HttpProxyRemoteToClientSinkStage final : public runtime::SinkStage {
public:
    // `connect_reply`: the client asked for a CONNECT tunnel and gets the reply first.
    static std::unique_ptr<HttpProxyRemoteToClientSinkStage> create(runtime::TcpWriteHalf client, bool connect_reply);

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    // Orderly: the client gets FIN. With an error the client connection is reset, so that an
    // aborted relay never looks complete to the client.
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    bool has_pending_work() const override { return !pending_.is_empty(); }
    // Like the outbound socket: large reads and writes for a bulk download.
    runtime::StageProbe prepare() override {
        return runtime::StageProbe{.buffer_multiplier = runtime::kSocketSinkBufferMultiplier};
    }

private:
    HttpProxyRemoteToClientSinkStage(runtime::TcpWriteHalf client, bool connect_reply);

    runtime::TcpWriteHalf client_;
    // What is still to be written of the CONNECT reply.
    zbytes::BytesList pending_;
};

}  // namespace net::http_proxy
