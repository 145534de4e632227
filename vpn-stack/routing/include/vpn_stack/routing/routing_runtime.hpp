#pragma once
// The engine's one routing state, shared by every worker, the TUN UDP thread and the control
// operations: what a connection is really aimed at, which upstream carries it, and the reload
// that swaps in newly compiled rules. Readers take no lock; a reload never makes them wait.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "fake_dns/pool/mapping.hpp"
#include "net/endpoints/endpoint.hpp"
#include "runtime/io_trait.hpp"
#include "vpn_stack/routing/routing_snapshot_cell.hpp"
#include "vpn_stack/routing/rules_navigator.hpp"

namespace vpn_stack::routing_runtime {

using runtime::ConnectAddr;
using load_balance::RoutingSnapshot;

enum class RouteRejectionReason : std::uint8_t {
    ReservedVpnIp = 0,
    UnknownFakeIp = 1,
    ForcedProxyNotFound = 2,
    // The chosen proxy is stored in a form no stage can speak (see net::proxy::check_supported).
    UnsupportedProxy = 3,
};

struct RouteRejection {
    ConnectAddr target;
    RouteRejectionReason reason = RouteRejectionReason::ReservedVpnIp;
    // The proxy of ForcedProxyNotFound and UnsupportedProxy.
    std::int32_t proxy_id = 0;
    // Why an UnsupportedProxy can't be used.
    std::string detail;

    // "target 198.18.0.2:53 is inside the reserved VPN subnet", "proxy 99 not found for target ...".
    std::string to_string() const;
};

// Why an address is refused when fake DNS has no live mapping for it: inside the fake pool
// (198.18.1.1-198.19.255.254, fd00:fa4e::/64) or the TUN network's own 198.18.0.0/24; none
// for every other address.
std::optional<RouteRejectionReason> unmapped_fake_refusal(const dns::IpAddress& address);

struct TranslatedTarget {
    std::optional<RouteRejection> rejection;
    // What the rules are matched against; the runner may replace it by a sniffed domain.
    ConnectAddr match_target;
    // What the upstream connection is for: the domain of a mapped fake address, else the target.
    ConnectAddr connect_target;
};

struct RouteDecision {
    // Negative for custom rules; absent when no rule matched or rules were not consulted.
    std::optional<std::int64_t> rule_id;
    std::optional<std::int32_t> proxy_id;
    // Direct whenever no proxy endpoint applies.
    net::ProxyEndpoint endpoint;
    // When present the connection is refused; the other fields describe an unused direct route.
    std::optional<RouteRejection> rejection;
    net::ProxyConnectParam first_hop;
    // The inbound side's target, unchanged.
    ConnectAddr target;
    ConnectAddr connect_target;
    // Generation of the snapshot that made the decision.
    std::uint64_t snapshot_id = 0;
};

class RoutingRuntime {
public:
    // `first` is the engine start's snapshot (generation 1); `fixed` for the fixed routing modes.
    RoutingRuntime(RoutingSnapshot first, bool fixed);

    RoutingRuntime(const RoutingRuntime&) = delete;
    RoutingRuntime& operator=(const RoutingRuntime&) = delete;

    // Set once by the engine start when fake DNS runs; later calls are ignored.
    void attach_fake_dns(std::shared_ptr<const fake_dns::FakeDnsMap> map);

    TranslatedTarget translate_target(const ConnectAddr& target) const;

    RouteDecision resolve(const ConnectAddr& target, const TranslatedTarget& translation,
                          std::optional<std::int32_t> forced_proxy_id,
                          std::optional<std::string_view> process_name) const;

    // Whether asking for the connecting process's name can change a decision.
    bool has_process_name_rules() const;

    // Compiles the database again and swaps the result in; on failure the current rules stay.
    common::Result<void> reload(const std::string& db_path);

    bool is_fixed() const noexcept { return fixed_; }

private:
    SnapshotCell<RoutingSnapshot> snapshot_;
    // The generation the next successful reload gives its snapshot.
    std::uint64_t next_generation_ = 2;
    std::mutex reload_mutex_;
    std::once_flag fake_dns_once_;
    std::shared_ptr<const fake_dns::FakeDnsMap> fake_dns_owner_;
    std::atomic<const fake_dns::FakeDnsMap*> fake_dns_{nullptr};
    const bool fixed_;
};

}  // namespace vpn_stack::routing_runtime
