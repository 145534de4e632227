#pragma once
// The client TLS context of one outbound connection: the server-name rules, protocol floor,
// cipher and group lists, trust roots and the offered application protocols.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace net::tls {

struct ContextDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// A usable server name: not empty, not an IPv4 or IPv6 literal, no white space.
common::IoResult<void> check_server_name(std::string_view name);

// The ALPN wire list: each entry as a length byte and its bytes, in preference order.
common::IoResult<std::vector<std::uint8_t>> alpn_wire_list(const std::vector<std::string>& alpn);

// TLS 1.2 and 1.3; without `skip_cert_verify` the server must present a certificate that
// chains to the system's trust store ($SSL_CERT_FILE / $SSL_CERT_DIR are honoured).
common::IoResult<ContextPtr> new_client_context(bool skip_cert_verify, const std::vector<std::string>& alpn);
// The same, shared with the earlier connections of this thread that asked for the same
// settings (contexts are not changed after they are built).
common::IoResult<ContextPtr> shared_client_context(bool skip_cert_verify, const std::vector<std::string>& alpn);

}  // namespace net::tls
