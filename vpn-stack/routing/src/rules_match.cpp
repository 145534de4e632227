#include "vpn_stack/routing/rules_match.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "common/log.hpp"
#include "vpn_stack/routing/rules_text.hpp"
#include "log_targets.hpp"

namespace vpn_stack::load_balance {
namespace {

std::optional<std::int64_t> find_pattern(const RuleIdByText& index, std::string_view text) {
    if (auto hit = index.find(text); hit != index.end()) return hit->second;
    return std::nullopt;
}

// The longest suffix pattern that equals the host or ends it at a label boundary. Every
// candidate is a tail of the host, so trying the tails from longest to shortest finds the
// same entry as a front-to-back scan of the longest-first list.
std::optional<std::int64_t> match_suffix(const Navigator& navigator, std::string_view host) {
    for (std::size_t start = 0; start <= host.size(); ++start) {
        if (start != 0 && host[start - 1] != '.') continue;
        if (auto id = find_pattern(navigator.suffix_index, host.substr(start))) return id;
    }
    return std::nullopt;
}

// The first keyword entry, in list order, that occurs in the host. The list runs longest
// first, so the answer has the longest length with any occurrence; among the patterns of that
// length it is the one listed first. Every window of the host is looked up once per length.
std::optional<std::int64_t> match_keyword(const Navigator& navigator, std::string_view host) {
    for (const auto& group : navigator.keyword_index) {
        if (group.length > host.size()) continue;
        const std::pair<std::size_t, std::int64_t>* best = nullptr;
        for (std::size_t start = 0; start + group.length <= host.size(); ++start) {
            const auto hit = group.first.find(host.substr(start, group.length));
            if (hit != group.first.end() && (!best || hit->second.first < best->first)) best = &hit->second;
        }
        if (best) return best->second;
    }
    return std::nullopt;
}

std::string address_text(const sockaddr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    }
    return text;
}

// The wildcard walk over texts that are already in lower case: "*" any run of bytes, "?" one
// byte; on a mismatch after a star, the star takes one more byte and the walk resumes.
bool glob_match_folded(std::string_view pattern, std::string_view name) {
    std::size_t i = 0;
    std::size_t j = 0;
    std::optional<std::size_t> star;
    std::size_t resume = 0;
    while (j < name.size()) {
        if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == name[j])) {
            ++i;
            ++j;
        } else if (i < pattern.size() && pattern[i] == '*') {
            star = i;
            resume = j;
            ++i;
        } else if (star) {
            i = *star + 1;
            ++resume;
            j = resume;
        } else {
            return false;
        }
    }
    while (i < pattern.size() && pattern[i] == '*') ++i;
    return i == pattern.size();
}

}  // namespace

std::string_view display_text(ProxyMatchReason reason) noexcept {
    switch (reason) {
        case ProxyMatchReason::MatchedSelection: return "Rule matched proxy set";
        case ProxyMatchReason::MatchedDefault: return "Rule matched default proxy set";
        case ProxyMatchReason::UnmatchedFinal: return "Rule not matched final proxy set";
        case ProxyMatchReason::UnmatchedDefault: return "Rule not matched final proxy not set default set";
    }
    return {};
}

std::optional<std::int64_t> match_domain(const Navigator& navigator, std::string_view host) {
    std::string folded;
    const std::string_view name = folded_view(host, folded);
    const auto suffix = match_suffix(navigator, name);
    const auto exact = find_pattern(navigator.exact_index, name);
    const auto keyword = match_keyword(navigator, name);
    LOG_INFO(kLogTarget, "Domain match {} suffix id {} exact id {} keyword id {}", host, optional_text(suffix),
             optional_text(exact), optional_text(keyword));
    if (exact) return exact;
    if (keyword) return keyword;
    return suffix;
}

std::optional<std::int64_t> match_address(const Navigator& navigator, const sockaddr& address) {
    const auto text = address_text(address);
    LOG_INFO(kLogTarget, "Check ip match {}", text);
    for (const auto& reader : navigator.geoip_readers) {
        LOG_INFO(kLogTarget, "Check ip match {} in reader", text);
        const auto code = reader->country_code(address);
        if (!code) return std::nullopt;
        LOG_INFO(kLogTarget, "Found country code {} for ip {}", *code, text);
        if (auto rule = navigator.geoip_rule_by_country.find(*code);
            rule != navigator.geoip_rule_by_country.end()) {
            return rule->second;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> match_process_name(const Navigator& navigator, std::string_view process_name) {
    // Patterns were folded when the rules were compiled; fold the name once here.
    std::string folded;
    const std::string_view name = folded_view(process_name, folded);
    // The first entry in list order: a plain pattern equal to the name, unless a wildcard
    // pattern listed before it covers the name.
    const auto& index = navigator.process_name_index;
    const auto plain = index.plain.find(name);
    std::optional<std::int64_t> matched;
    if (plain != index.plain.end()) matched = plain->second.second;
    for (const std::size_t position : index.wildcard_positions) {
        if (plain != index.plain.end() && position > plain->second.first) break;
        const auto& rule = navigator.process_name_rules[position];
        if (glob_match_folded(rule.pattern, name)) {
            matched = rule.rule_id;
            break;
        }
    }
    LOG_INFO(kLogTarget, "Process name match {} process name id {}", process_name, optional_text(matched));
    return matched;
}

std::optional<std::int64_t> match_rules(const Navigator& navigator, const MatchTarget& target,
                                        std::optional<std::string_view> process_name) {
    const auto rule = target.address ? match_address(navigator, *target.address) : match_domain(navigator, target.domain);
    if (rule || !process_name) return rule;
    return match_process_name(navigator, *process_name);
}

ProxyChoice choose_proxy(const Navigator& navigator, std::optional<std::int64_t> rule_id, std::string_view target) {
    ProxyChoice choice;
    if (rule_id) {
        if (auto selected = navigator.proxy_by_rule.find(*rule_id); selected != navigator.proxy_by_rule.end()) {
            choice = {selected->second, ProxyMatchReason::MatchedSelection};
        } else {
            choice = {navigator.default_proxy, ProxyMatchReason::MatchedDefault};
        }
    } else if (navigator.final_proxy) {
        choice = {navigator.final_proxy, ProxyMatchReason::UnmatchedFinal};
    } else {
        choice = {navigator.default_proxy, ProxyMatchReason::UnmatchedDefault};
    }
    LOG_INFO(kLogTarget, "Connecting to {} rule {} proxy id: {} reason {}", target, optional_text(rule_id),
             optional_text(choice.proxy_id), display_text(choice.reason));
    return choice;
}

bool glob_match(std::string_view pattern, std::string_view name) {
    return glob_match_folded(fold_ascii_case(pattern), fold_ascii_case(name));
}

}  // namespace vpn_stack::load_balance
