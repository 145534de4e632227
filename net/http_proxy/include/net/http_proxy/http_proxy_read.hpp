#pragma once
// Reading a local proxy client's request header from its connection.

#include <optional>

#include "common/error.hpp"
#include "net/http_proxy/http_proxy_request.hpp"
#include "runtime/io/tcp.hpp"
#include "zbytes/bytes_list_writer.hpp"

namespace net::http_proxy {

struct HttpProxyRequestRead {
    HttpProxyRequest request;
    // The client's sending direction ended during the read (after a complete header).
    bool client_finished = false;
};

// Judges what the reads so far put into `writer` (of kMaxRequestHeader bytes), the last one
// adding `added` bytes and seeing the end of the stream when `eof`: the request once its
// header is complete, an error, or none while more is needed.
std::optional<common::IoResult<HttpProxyRequestRead>> take_http_proxy_request(zbytes::BytesListWriter& writer,
                                                                               std::size_t added, bool eof);

// Reads until the header end (at most kMaxRequestHeader bytes in all) and parses the
// request. Every failure means the client is closed without a reply.
runtime::Task<common::IoResult<HttpProxyRequestRead>> read_http_proxy_request(const runtime::TcpReadOps& client);

}  // namespace net::http_proxy
