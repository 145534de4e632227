#pragma once
// Conversions between the chain's connect target and the forms routing works with: fake-DNS
// lookups by address, rule matching by host name or address, and first-hop connect parameters.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dns/message/address.hpp"
#include "net/endpoints/endpoint.hpp"
#include "runtime/io_trait.hpp"
#include "vpn_stack/routing/rules_match.hpp"

namespace vpn_stack::routing_runtime {

// "host:port" or the socket address's standard notation.
std::string display_text(const runtime::ConnectAddr& target);

// The address of a socket-address target; none for a domain.
std::optional<dns::IpAddress> ip_address_of(const runtime::ConnectAddr& target);
std::uint16_t port_of(const runtime::ConnectAddr& target);

// A domain target that shares `host`.
runtime::ConnectAddr domain_target(std::shared_ptr<const std::string> host, std::uint16_t port);

// The same target as a connect parameter; a domain keeps sharing its host text.
net::ProxyConnectParam connect_param_of(const runtime::ConnectAddr& target);

// A target as rule matching sees it; holds the address the view points to, so it stays put.
class MatchTargetHolder {
public:
    MatchTargetHolder(const runtime::ConnectAddr& target, std::string_view display);
    MatchTargetHolder(const MatchTargetHolder&) = delete;
    MatchTargetHolder& operator=(const MatchTargetHolder&) = delete;

    load_balance::MatchTarget view;

private:
    sockaddr_storage address_{};
};

}  // namespace vpn_stack::routing_runtime
