/*
 * Relays bytes to a proxy client's TCP write half, with a stored CONNECT reply in front when the
 * constructor was asked for one. The reply waits in pending_, which write and flush both drain, so
 * it goes out whichever of them runs first. Relayed bytes are written only once pending_ is empty.
 * Shutdown then ends the client's side and hands the outcome to the next stage.
 */
#include "net/http_proxy/http_proxy_stage.hpp"

#include <vector>

#include "net/http_proxy/http_proxy_request.hpp"

namespace net::http_proxy {

using runtime::SinkNode;
using runtime::Task;

std::unique_ptr<HttpProxyRemoteToClientSinkStage> HttpProxyRemoteToClientSinkStage::create(runtime::TcpWriteHalf client,
                                                                                           bool connect_reply) {
    return std::unique_ptr<HttpProxyRemoteToClientSinkStage>(
        new HttpProxyRemoteToClientSinkStage(std::move(client), connect_reply));
}

HttpProxyRemoteToClientSinkStage::HttpProxyRemoteToClientSinkStage(runtime::TcpWriteHalf client, bool connect_reply)
    : client_(std::move(client)) {
    if (connect_reply) {
        pending_.push(zbytes::Bytes::from_vec_with_start(
            std::vector<std::uint8_t>(kConnectReply.begin(), kConnectReply.end()), 0));
    }
}

Task<common::IoResult<std::size_t>> HttpProxyRemoteToClientSinkStage::write(zbytes::BytesList& list, SinkNode*) {
    if (!pending_.is_empty()) {
        if (auto written = co_await client_.write_bytes_list(pending_); !written) {
            co_return std::unexpected(std::move(written.error()));
        }
        // After a partial write the rest of the reply stays queued. Returning zero leaves the
        // caller's list untouched, so relayed bytes cannot overtake the reply.
        if (!pending_.is_empty()) {
            co_return std::size_t{0};
        }
    }
    co_return co_await client_.write_bytes_list(list);
}

Task<common::IoResult<void>> HttpProxyRemoteToClientSinkStage::shutdown(std::optional<common::IoError> error,
                                                                        SinkNode* next) {
    // A reset lets the client tell a broken relay from a normal end of stream.
    if (error) {
        client_.reset();
    } else if (auto closed = client_.shutdown_write(); !closed) {
        co_return closed;
    }
    co_return co_await SinkNode::shutdown_next(next, std::move(error));
}

Task<common::IoResult<void>> HttpProxyRemoteToClientSinkStage::flush(SinkNode*) {
    if (pending_.is_empty()) {
        co_return common::IoResult<void>{};
    }
    auto written = co_await client_.write_bytes_list(pending_);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return common::IoResult<void>{};
}

}  // namespace net::http_proxy
