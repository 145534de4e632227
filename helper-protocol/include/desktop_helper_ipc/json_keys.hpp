#pragma once
// The JSON keys of every struct of the protocol, once: `Keys<T>` lists a struct's members
// with their keys in wire order (which is also the order of the array form). The protocol's
// own codec and the application's streaming reply decoder each build their field readers
// from these tables with `fields_of`, so a key can only ever be spelt, ordered and marked
// optional in one place.

#include <array>
#include <string_view>
#include <tuple>

#include "common/decoding.hpp"
#include "desktop_helper_ipc/request.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop_helper_ipc::json_keys {

// One member and its key; the member pointer travels in the type so a reader can build a
// typed accessor from it.
template <auto Member>
struct Key {
    using Class = typename common::decoding::MemberOf<Member>::Class;
    using Type = typename common::decoding::MemberOf<Member>::Type;
    static constexpr auto member = Member;
    std::string_view name;
};

template <auto Member>
constexpr Key<Member> key(std::string_view name) {
    return {name};
}

// A struct's table, specialised below:
//   static constexpr std::string_view name;  // "HelperStatus" (none for a command's fields)
//   static constexpr bool absent_as_null;    // the writer writes an absent optional as null
//   static constexpr std::tuple keys;        // Key<...> in wire order
template <class T>
struct Keys {
    static constexpr bool defined = false;
};

template <class T>
concept Keyed = Keys<T>::defined;

// The table as an array of a reader's own field descriptions: `make` turns each `Key`
// into one (e.g. `[]<auto M>(Key<M> k) { return field<M>(k.name); }`).
template <Keyed T, class Make>
constexpr auto fields_of(Make make) {
    return std::apply([&](auto... keys) { return std::array{make(keys)...}; }, Keys<T>::keys);
}

// Configuration records write an absent optional value as null; the reply and the status
// leave its key out.

template <>
struct Keys<ProfileRecord> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "ProfileRecord";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&ProfileRecord::id>("id"),
        key<&ProfileRecord::name>("name"),
        key<&ProfileRecord::kind>("kind"),
        key<&ProfileRecord::subscribe_url>("subscribe_url"),
        key<&ProfileRecord::updated_at>("updated_at"),
        key<&ProfileRecord::proxy_count>("proxy_count"),
    };
};

template <>
struct Keys<RulesetRecord> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "RulesetRecord";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&RulesetRecord::id>("id"),
        key<&RulesetRecord::name>("name"),
        key<&RulesetRecord::rule_subscribe_url>("rule_subscribe_url"),
        key<&RulesetRecord::rule_count>("rule_count"),
    };
};

template <>
struct Keys<SelectionRecord> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "SelectionRecord";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&SelectionRecord::ruleset_id>("ruleset_id"),
        key<&SelectionRecord::ruleset_name>("ruleset_name"),
        key<&SelectionRecord::proxy_id>("proxy_id"),
        key<&SelectionRecord::proxy_name>("proxy_name"),
    };
};

template <>
struct Keys<ProxyRecord> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "ProxyRecord";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&ProxyRecord::id>("id"),
        key<&ProxyRecord::name>("name"),
        key<&ProxyRecord::protocol>("protocol"),
        key<&ProxyRecord::origin>("origin"),
        key<&ProxyRecord::profile_id>("profile_id"),
        key<&ProxyRecord::host>("host"),
        key<&ProxyRecord::port>("port"),
    };
};

template <>
struct Keys<CustomRuleRecord> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "CustomRuleRecord";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&CustomRuleRecord::id>("id"),
        key<&CustomRuleRecord::ruleset_id>("ruleset_id"),
        key<&CustomRuleRecord::ruleset_name>("ruleset_name"),
        key<&CustomRuleRecord::rule_type>("rule_type"),
        key<&CustomRuleRecord::rule>("rule"),
    };
};

template <>
struct Keys<NoProxyEntryRecord> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "NoProxyEntryRecord";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&NoProxyEntryRecord::id>("id"),
        key<&NoProxyEntryRecord::value>("value"),
    };
};

template <>
struct Keys<ImportedProfile> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "ImportedProfile";
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&ImportedProfile::id>("id"),
        key<&ImportedProfile::name>("name"),
    };
};

template <>
struct Keys<HelperStatus> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "HelperStatus";
    static constexpr bool absent_as_null = false;
    static constexpr std::tuple keys = {
        key<&HelperStatus::running>("running"),
        key<&HelperStatus::http_proxy_running>("http_proxy_running"),
        key<&HelperStatus::system_proxy_enabled>("system_proxy_enabled"),
        key<&HelperStatus::device_name>("device_name"),
    };
};

template <>
struct Keys<HelperResponse> {
    static constexpr bool defined = true;
    static constexpr std::string_view name = "HelperResponse";
    static constexpr bool absent_as_null = false;
    static constexpr std::tuple keys = {
        key<&HelperResponse::ok>("ok"),
        key<&HelperResponse::message>("message"),
        key<&HelperResponse::protocol_version>("protocol_version"),
        key<&HelperResponse::status>("status"),
        key<&HelperResponse::traffic_stats>("traffic_stats"),
        key<&HelperResponse::connections>("connections"),
        key<&HelperResponse::fake_dns_count>("fake_dns_count"),
        key<&HelperResponse::fake_dns>("fake_dns"),
        key<&HelperResponse::dns_servers>("dns_servers"),
        key<&HelperResponse::profiles>("profiles"),
        key<&HelperResponse::rulesets>("rulesets"),
        key<&HelperResponse::selections>("selections"),
        key<&HelperResponse::proxies>("proxies"),
        key<&HelperResponse::custom_rules>("custom_rules"),
        key<&HelperResponse::no_proxy_entries>("no_proxy_entries"),
        key<&HelperResponse::proxy_latencies>("proxy_latencies"),
        key<&HelperResponse::imported_profile>("imported_profile"),
        key<&HelperResponse::refreshed_count>("refreshed_count"),
        key<&HelperResponse::rule_id>("rule_id"),
    };
};

// The fields of the commands that carry any; "proxy_id" is written as null when absent.

template <>
struct Keys<HelperRequest::ImportProfile> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&HelperRequest::ImportProfile::name>("name"),
        key<&HelperRequest::ImportProfile::url>("url"),
    };
};

template <>
struct Keys<HelperRequest::DeleteProfile> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {key<&HelperRequest::DeleteProfile::profile_id>("profile_id")};
};

template <>
struct Keys<HelperRequest::AssignRulesetProxy> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&HelperRequest::AssignRulesetProxy::ruleset_id>("ruleset_id"),
        key<&HelperRequest::AssignRulesetProxy::proxy_id>("proxy_id"),
    };
};

template <>
struct Keys<HelperRequest::AddRuleset> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {key<&HelperRequest::AddRuleset::name>("name")};
};

template <>
struct Keys<HelperRequest::ImportRuleset> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&HelperRequest::ImportRuleset::name>("name"),
        key<&HelperRequest::ImportRuleset::url>("url"),
    };
};

template <>
struct Keys<HelperRequest::AddCustomRule> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {
        key<&HelperRequest::AddCustomRule::ruleset_id>("ruleset_id"),
        key<&HelperRequest::AddCustomRule::rule_type>("rule_type"),
        key<&HelperRequest::AddCustomRule::rule>("rule"),
        key<&HelperRequest::AddCustomRule::proxy_id>("proxy_id"),
    };
};

template <>
struct Keys<HelperRequest::DeleteCustomRule> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {key<&HelperRequest::DeleteCustomRule::rule_id>("rule_id")};
};

template <>
struct Keys<HelperRequest::SetNoProxyEntries> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {key<&HelperRequest::SetNoProxyEntries::values>("values")};
};

template <>
struct Keys<HelperRequest::SetSystemProxy> {
    static constexpr bool defined = true;
    static constexpr bool absent_as_null = true;
    static constexpr std::tuple keys = {key<&HelperRequest::SetSystemProxy::enabled>("enabled")};
};

}  // namespace desktop_helper_ipc::json_keys
