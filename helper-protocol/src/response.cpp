/*
 * Builds replies by chaining. success or failure makes the base reply, and each with_ method moves
 * its data into it and returns the reply for the next call. Those methods are rvalue-qualified:
 * they work on a temporary or on a reply passed through std::move, which is moved from afterwards.
 */
#include "desktop_helper_ipc/response.hpp"

#include <utility>

namespace desktop_helper_ipc {

HelperResponse HelperResponse::success(std::string text) {
    HelperResponse response;
    response.ok = true;
    response.message = std::move(text);
    return response;
}

// Leaves ok at its default, which has to stay false: the golden test expects "ok":false from this.
HelperResponse HelperResponse::failure(std::string text) {
    HelperResponse response;
    response.message = std::move(text);
    return response;
}

HelperResponse HelperResponse::with_status(HelperStatus value) && {
    status = std::move(value);
    // *this is an lvalue even in a method qualified with &&, so a plain return would copy the
    // reply with all its lists.
    return std::move(*this);
}

HelperResponse HelperResponse::with_fake_dns(MessageBytes value) && {
    fake_dns = std::move(value);
    return std::move(*this);
}

// Sets six lists at once, so an empty one is present rather than absent: it is written as [],
// while a reply that never passed through here leaves those keys out.
HelperResponse HelperResponse::with_snapshot(std::vector<ProfileRecord> profiles_value,
                                             std::vector<RulesetRecord> rulesets_value,
                                             std::vector<SelectionRecord> selections_value,
                                             std::vector<ProxyRecord> proxies_value,
                                             std::vector<CustomRuleRecord> custom_rules_value,
                                             std::vector<NoProxyEntryRecord> no_proxy_entries_value) && {
    profiles = std::move(profiles_value);
    rulesets = std::move(rulesets_value);
    selections = std::move(selections_value);
    proxies = std::move(proxies_value);
    custom_rules = std::move(custom_rules_value);
    no_proxy_entries = std::move(no_proxy_entries_value);
    return std::move(*this);
}

HelperResponse HelperResponse::with_connections(MessageBytes value) && {
    connections = std::move(value);
    return std::move(*this);
}

HelperResponse HelperResponse::with_dns_servers(std::vector<std::string> value) && {
    dns_servers = std::move(value);
    return std::move(*this);
}

HelperResponse HelperResponse::with_traffic_stats(MessageBytes value) && {
    traffic_stats = std::move(value);
    return std::move(*this);
}

HelperResponse HelperResponse::with_proxy_latencies(MessageBytes value) && {
    proxy_latencies = std::move(value);
    return std::move(*this);
}

HelperResponse HelperResponse::with_imported_profile(ImportedProfile value) && {
    imported_profile = std::move(value);
    return std::move(*this);
}

}  // namespace desktop_helper_ipc
