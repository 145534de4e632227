#pragma once
// Reading a local proxy client's request header from its connection.

#include "common/error.hpp"
#include "net/http_proxy/http_proxy_request.hpp"
#include "runtime/io/tcp.hpp"

namespace net::http_proxy {

struct HttpProxyRequestRead {
    HttpProxyRequest request;
    // The client's sending direction ended during the read (after a complete header).
    bool client_finished = false;
};

// Reads until the header end (at most kMaxRequestHeader bytes in all) and parses the
// request. Every failure means the client is closed without a reply.
runtime::Task<common::IoResult<HttpProxyRequestRead>> read_http_proxy_request(const runtime::TcpReadOps& client);

}  // namespace net::http_proxy
