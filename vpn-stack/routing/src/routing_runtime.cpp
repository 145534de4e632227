/*
 * Decides where a connection goes. A caller first has translate_target turn a fake-DNS address
 * back into its domain, then hands the outcome to resolve, which picks an endpoint from the
 * current snapshot by forced proxy, fixed endpoint or rules. The snapshot is swapped as a whole by
 * reload, while the fake-DNS map is attached once and shared without a lock.
 */
#include "vpn_stack/routing/routing_runtime.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "vpn_stack/routing/routing_target.hpp"
#include "vpn_stack/routing/rules_compile.hpp"
#include "vpn_stack/routing/rules_match.hpp"
#include "vpn_stack/routing/rules_text.hpp"

namespace vpn_stack::routing_runtime {
namespace {

constexpr const char* kLogTarget = "vpn_stack::routing_runtime";

std::string rejection_text(const std::optional<RouteRejection>& rejection) {
    return rejection ? fmt::format("Some({})", rejection->to_string()) : std::string("None");
}

}  // namespace

std::optional<RouteRejectionReason> unmapped_fake_refusal(const dns::IpAddress& address) {
    if (address.is_v4()) {
        const std::uint32_t n = address.v4_number();
        if (n >= 0xC6120101u && n <= 0xC613FFFEu) return RouteRejectionReason::UnknownFakeIp;  // the fake pool
        if ((n >> 8) == 0xC61200u) return RouteRejectionReason::ReservedVpnIp;                  // 198.18.0.0/24
        return std::nullopt;
    }
    static constexpr std::uint8_t kFakePrefix[8] = {0xfd, 0x00, 0xfa, 0x4e, 0, 0, 0, 0};  // fd00:fa4e::/64
    // Compares the first 8 of the 16 bytes, which is the /64 prefix; the host half plays no part.
    if (std::equal(std::begin(kFakePrefix), std::end(kFakePrefix), address.v6().begin())) {
        return RouteRejectionReason::UnknownFakeIp;
    }
    return std::nullopt;
}

std::string RouteRejection::to_string() const {
    const std::string where = target.to_string();
    switch (reason) {
        case RouteRejectionReason::ReservedVpnIp:
            return fmt::format("target {} is inside the reserved VPN subnet", where);
        case RouteRejectionReason::UnknownFakeIp:
            return fmt::format("target {} is a fake-DNS address without a live mapping", where);
        case RouteRejectionReason::ForcedProxyNotFound:
            return fmt::format("proxy {} not found for target {}", proxy_id, where);
        case RouteRejectionReason::UnsupportedProxy:
            return fmt::format("proxy {} can't carry target {}: {}", proxy_id, where, detail);
    }
    // Not reached for the reasons listed above; it gives a value outside the enum a defined
    // result.
    return {};
}

RoutingRuntime::RoutingRuntime(RoutingSnapshot first, bool fixed)
    : snapshot_(std::make_unique<RoutingSnapshot>(std::move(first))), fixed_(fixed) {}

// The first map wins and later calls change nothing. That is what lets translate_target use a raw
// pointer: the owner is set before the pointer is published and is not replaced here afterwards.
// The release store pairs with the acquire load there, so a reader that sees the pointer also sees
// the finished map.
void RoutingRuntime::attach_fake_dns(std::shared_ptr<const fake_dns::FakeDnsMap> map) {
    std::call_once(fake_dns_once_, [&] {
        fake_dns_owner_ = std::move(map);
        fake_dns_.store(fake_dns_owner_.get(), std::memory_order_release);
    });
}

TranslatedTarget RoutingRuntime::translate_target(const ConnectAddr& target) const {
    TranslatedTarget translated{std::nullopt, target, target};
    const fake_dns::FakeDnsMap* map = fake_dns_.load(std::memory_order_acquire);
    if (const auto address = ip_address_of(target); address && map) {
        if (auto domain = map->domain_for(*address)) {
            translated.match_target =
                ConnectAddr::from_domain(common::SharedText(std::move(domain)), target.port());
            translated.connect_target = translated.match_target;
        } else if (auto reason = unmapped_fake_refusal(*address)) {
            translated.rejection = RouteRejection{target, *reason, 0, {}};
        }
    }
    LOG_INFO(kLogTarget, "translate target: {} -> {}, rejection={}", target.to_string(),
             translated.match_target.to_string(), rejection_text(translated.rejection));
    return translated;
}

// The order decides: a rejection from translation ends it, then a forced proxy beats the rules,
// then a fixed endpoint applies, and the rules come last. Whatever endpoint results must pass
// check_supported before the first hop is worked out. The snapshot is read once, so the rules, the
// endpoints and the reported generation belong together.
RouteDecision RoutingRuntime::resolve(const ConnectAddr& target, const TranslatedTarget& translation,
                                      std::optional<std::int32_t> forced_proxy_id,
                                      std::optional<std::string_view> process_name) const {
    const auto snapshot = snapshot_.read();
    // A refused decision keeps this direct route to the target, which is not to be used.
    RouteDecision decision{
        .endpoint = net::DirectEndpoint{},
        .first_hop = target,
        .target = target,
        .connect_target = translation.connect_target,
        .snapshot_id = snapshot->generation,
    };
    // Puts the endpoint back to direct, since a proxy may already have been stored by the time of
    // the support check. The rule and proxy ids found so far stay in the decision.
    auto refuse = [&](RouteRejection rejection) {
        decision.endpoint = net::DirectEndpoint{};
        decision.rejection = std::move(rejection);
        return decision;
    };
    auto not_found = [&](std::int32_t id) {
        return RouteRejection{translation.match_target, RouteRejectionReason::ForcedProxyNotFound, id, {}};
    };

    if (translation.rejection) return refuse(*translation.rejection);

    const load_balance::Navigator* navigator = snapshot->navigator();
    if (forced_proxy_id) {
        // A forced proxy (the local proxy's proxy-id header) bypasses the rules.
        if (!navigator) return refuse(not_found(*forced_proxy_id));
        // Id 1 stands for the direct route and isn't looked up: the endpoint keeps its initial
        // direct value.
        if (*forced_proxy_id != 1) {
            const auto found = navigator->proxies.find(*forced_proxy_id);
            if (found == navigator->proxies.end()) return refuse(not_found(*forced_proxy_id));
            decision.endpoint = found->second;
        }
        decision.proxy_id = forced_proxy_id;
    } else if (!navigator) {
        // A snapshot without a navigator holds a fixed endpoint, which is why this is dereferenced
        // without a check.
        decision.endpoint = *snapshot->fixed_endpoint();
    } else {
        const auto match_text = translation.match_target.to_string();
        // The holder keeps views into match_text and the translated target, so both must stay
        // alive and unchanged while it is used.
        const MatchTargetHolder match_target(translation.match_target, match_text);
        decision.rule_id = load_balance::match_rules(*navigator, match_target.view, process_name);
        // Called even when no rule matched: rule_id is then empty, and the choice may still name a
        // proxy.
        decision.proxy_id = load_balance::choose_proxy(*navigator, decision.rule_id, match_text).proxy_id;
        if (decision.proxy_id && *decision.proxy_id != 1) {
            if (const auto found = navigator->proxies.find(*decision.proxy_id); found != navigator->proxies.end()) {
                decision.endpoint = found->second;
            } else {
                // Unlike a forced id that is missing, which is refused, a rule pointing to a
                // missing proxy lets the connection go direct.
                LOG_WARN(kLogTarget, "rule {} selects proxy {}, which has no usable endpoint; {} goes direct",
                         load_balance::optional_text(decision.rule_id), *decision.proxy_id, match_text);
            }
        }
    }

    // Applies to fixed, forced and rule-chosen endpoints alike. With no proxy id, as for a fixed
    // endpoint, the rejection reports 0.
    if (auto usable = net::proxy::check_supported(decision.endpoint); !usable) {
        return refuse(RouteRejection{target, RouteRejectionReason::UnsupportedProxy, decision.proxy_id.value_or(0),
                                     usable.error().message});
    }
    // Uses the translated target, so a proxy receives the domain and not the fake address. It
    // comes last because a refused decision must keep the plain target as its first hop.
    decision.first_hop = net::proxy::connection_param(decision.endpoint, translation.connect_target);
    return decision;
}

// False for a fixed endpoint, which has no rules at all.
bool RoutingRuntime::has_process_name_rules() const {
    const auto snapshot = snapshot_.read();
    const auto* navigator = snapshot->navigator();
    return navigator && !navigator->process_name_rules.empty();
}

// Builds the new snapshot completely before swapping it in, so a failed load leaves the current
// routes working. The mutex keeps two reloads from using the same generation or swapping in the
// wrong order.
common::Result<void> RoutingRuntime::reload(const std::string& db_path) {
    if (fixed_) return common::fail("fixed routing runtime cannot be reloaded");
    const std::lock_guard lock(reload_mutex_);
    auto snapshot = load_balance::open_routing_db(db_path, next_generation_);
    if (!snapshot) return std::unexpected(snapshot.error());
    snapshot_.replace(std::make_unique<RoutingSnapshot>(std::move(*snapshot)));
    // Advances only after a success: at 5, a failed load leaves 5 for the next try, and a good one
    // moves on to 6. At the maximum it stays put instead of wrapping round to 0.
    if (next_generation_ != std::numeric_limits<std::uint64_t>::max()) ++next_generation_;
    return {};
}

}  // namespace vpn_stack::routing_runtime
