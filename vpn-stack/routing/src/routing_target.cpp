#include "vpn_stack/routing/routing_target.hpp"

#include <algorithm>

namespace vpn_stack::routing_runtime {
namespace {

std::string_view host_of(const runtime::DomainAddr& domain) {
    return domain.host ? std::string_view(*domain.host) : std::string_view();
}

}  // namespace

std::string display_text(const runtime::ConnectAddr& target) { return target.to_string(); }

std::optional<dns::IpAddress> ip_address_of(const runtime::ConnectAddr& target) {
    const auto* socket = target.socket();
    if (!socket) return std::nullopt;
    if (socket->family == runtime::SocketAddr::Family::V4) {
        dns::Ipv4Bytes v4{};
        std::copy_n(socket->address.begin(), v4.size(), v4.begin());
        return dns::IpAddress(v4);
    }
    return dns::IpAddress(socket->address);
}

std::uint16_t port_of(const runtime::ConnectAddr& target) {
    if (const auto* socket = target.socket()) return socket->port;
    return target.domain()->port;
}

runtime::ConnectAddr domain_target(std::shared_ptr<const std::string> host, std::uint16_t port) {
    return runtime::DomainAddr{std::move(host), port};
}

net::ProxyConnectParam connect_param_of(const runtime::ConnectAddr& target) {
    if (const auto* domain = target.domain()) {
        return net::ProxyConnectParam::from_domain(net::SharedText(domain->host), domain->port);
    }
    sockaddr_storage storage{};
    target.socket()->to_sockaddr(storage);
    if (storage.ss_family == AF_INET) return net::ProxyConnectParam(reinterpret_cast<const sockaddr_in&>(storage));
    return net::ProxyConnectParam(reinterpret_cast<const sockaddr_in6&>(storage));
}

MatchTargetHolder::MatchTargetHolder(const runtime::ConnectAddr& target, std::string_view display) {
    view.display = display;
    if (const auto* socket = target.socket()) {
        socket->to_sockaddr(address_);
        view.address = reinterpret_cast<const sockaddr*>(&address_);
    } else {
        view.domain = host_of(*target.domain());
    }
}

}  // namespace vpn_stack::routing_runtime
