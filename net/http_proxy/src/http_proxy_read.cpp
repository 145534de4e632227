/*
 * Collects a client's request header read by read and, once it is complete, splits it from the
 * bytes that follow and has it parsed. The read loop owns the writer, and take_http_proxy_request
 * decides after each read whether to go on.
 */
#include "net/http_proxy/http_proxy_read.hpp"

#include "common/log.hpp"
#include "zbytes/bytes_list_writer.hpp"

namespace net::http_proxy {

std::optional<common::IoResult<HttpProxyRequestRead>> take_http_proxy_request(zbytes::BytesListWriter& writer,
                                                                               std::size_t added, bool eof) {
    // A copy, so it stays valid when the writer's list is moved out below.
    const std::vector<std::uint8_t> flattened = flatten_bytes_list(writer.list());
    if (auto error = handle_http_proxy_header_read_result(flattened, added, eof)) {
        return std::unexpected(std::move(*error));
    }
    if (const auto end = find_http_header_end(flattened)) {
        auto split = split_pending_header(std::move(writer.list()), *end);
        if (!split) {
            return std::unexpected(std::move(split.error()));
        }
        auto request = parse_http_proxy_request(split->first, std::move(split->second));
        if (!request) {
            return std::unexpected(std::move(request.error()));
        }
        LOG_INFO("net::http_proxy", "http proxy get request from {}", request->target.to_string());
        return HttpProxyRequestRead{std::move(*request), eof};
    }
    // Tested after the search for the header end, so a header that exactly fills the writer is
    // still accepted.
    if (writer.remaining() == 0) {
        return std::unexpected(invalid_http_proxy_request("http proxy request header is too large"));
    }
    return std::nullopt;
}

runtime::Task<common::IoResult<HttpProxyRequestRead>> read_http_proxy_request(const runtime::TcpReadOps& client) {
    zbytes::BytesListWriter writer(kMaxRequestHeader);
    // The loop is bounded: a read that adds nothing is an error, and a full writer without a
    // header end is one too.
    for (;;) {
        auto read = co_await client.read_into(writer);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (auto taken = take_http_proxy_request(writer, read->bytes, read->eof)) {
            co_return std::move(*taken);
        }
    }
}

}  // namespace net::http_proxy
