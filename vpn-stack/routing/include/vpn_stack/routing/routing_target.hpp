#pragma once
// The connect target in the forms routing works with: fake-DNS lookups by address and rule
// matching by host name or address.

#include <sys/socket.h>

#include <optional>
#include <string_view>

#include "dns/message/address.hpp"
#include "runtime/connect_addr.hpp"
#include "vpn_stack/routing/rules_match.hpp"

namespace vpn_stack::routing_runtime {

// The address of a socket-address target; none for a domain.
std::optional<dns::IpAddress> ip_address_of(const runtime::ConnectAddr& target);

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
