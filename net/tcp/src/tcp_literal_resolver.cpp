/*
 * Resolves only hosts that are already IP addresses, without any query: the sender gets one item,
 * either the address with the port or a NotFound error. Raw queries fail as Unsupported.
 */
#include "net/tcp/tcp_literal_resolver.hpp"

#include <fmt/format.h>

#include "dns/message/address.hpp"

namespace net::tcp {

runtime::Task<void> LiteralResolver::resolve(std::string host, std::uint16_t port, dns::ResolveSender results) {
    std::string_view text = host;
    // An IPv6 literal may come in brackets, as in a URL.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        // `[::1]` becomes `::1`. Only the view shrinks, so the error below still quotes the host
        // as given.
        text = text.substr(1, text.size() - 2);
    }
    if (auto ip = dns::IpAddress::parse(text)) {
        (void)results.try_send(ip->is_v4() ? runtime::SocketAddr::v4(ip->v4(), port) : runtime::SocketAddr::v6(ip->v6(), port));
    } else {
        (void)results.try_send(common::io_fail(common::IoErrorKind::NotFound, fmt::format("{} is not an IP address", host)));
    }
    co_return;
}

runtime::Task<common::IoResult<std::vector<std::uint8_t>>> LiteralResolver::query_raw(std::vector<std::uint8_t>) {
    co_return common::io_fail(common::IoErrorKind::Unsupported, "raw DNS queries need an upstream resolver");
}

}  // namespace net::tcp
