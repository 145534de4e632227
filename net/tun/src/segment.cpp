/*
 * Formats a flow's two endpoints as one line of debug text, printing None for an endpoint that is
 * not set.
 */
#include "net/tun/segment.hpp"

namespace net::tun {

namespace {

std::string endpoint_text(const std::optional<runtime::SocketAddr>& endpoint) {
    return endpoint ? endpoint->to_string() : std::string("None");
}

}  // namespace

std::string SocketId::debug_string() const {
    return fmt::format("SocketId {{ source: {}, destination: {} }}", endpoint_text(source), endpoint_text(destination));
}

}  // namespace net::tun
