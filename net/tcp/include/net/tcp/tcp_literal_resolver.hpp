#pragma once
// A resolver that only knows IP literals: the host text is parsed as an address and sent
// back with the port; anything else is "{host} is not an IP address" (NotFound). For
// connections whose targets are always addresses, and for tests.

#include "dns/resolver/resolver.hpp"

namespace net::tcp {

class LiteralResolver final : public dns::Resolver {
public:
    runtime::Task<void> resolve(std::string host, std::uint16_t port, dns::ResolveSender results) override;
    // Raw queries need an upstream: Unsupported.
    runtime::Task<common::IoResult<std::vector<std::uint8_t>>> query_raw(std::vector<std::uint8_t> query) override;
};

}  // namespace net::tcp
