#include "desktop/services/reply_decoding.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "desktop/json/decode.hpp"

namespace desktop::json {

using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;
using desktop_helper_ipc::MessageBytes;
using vpn_config::CustomRuleRecord;
using vpn_config::ImportedProfile;
using vpn_config::NoProxyEntryRecord;
using vpn_config::ProfileRecord;
using vpn_config::ProxyRecord;
using vpn_config::RulesetRecord;
using vpn_config::SelectionRecord;

template <class E>
constexpr std::string_view enum_name() {
    if constexpr (std::is_same_v<E, vpn_config::RuleType>) return "enum RuleType";
    if constexpr (std::is_same_v<E, vpn_config::ProfileKind>) return "enum ProfileKind";
    if constexpr (std::is_same_v<E, vpn_config::ProxyProtocol>) return "enum ProxyProtocol";
    if constexpr (std::is_same_v<E, vpn_config::ProxyOrigin>) return "enum ProxyOrigin";
}

template <class E>
    requires std::is_enum_v<E>
struct Decoder<E> {
    static Result<E> decode(Reader& reader) {
        static constexpr auto names = [] {
            constexpr auto& entries = vpn_config::detail::EnumTable<E>::entries;
            std::array<std::string_view, entries.size()> out{};
            for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].name;
            return out;
        }();
        auto index = decode_variant(reader, enum_name<E>(), names);
        if (!index) return std::unexpected(std::move(index.error()));
        return vpn_config::detail::EnumTable<E>::entries[*index].value;
    }
};

// A diagnostics message travels as base64 text.
template <>
struct Decoder<MessageBytes> {
    static Result<MessageBytes> decode(Reader& reader) {
        auto text = Decoder<std::string>::decode(reader);
        if (!text) return std::unexpected(std::move(text.error()));
        auto bytes = common::base64::decode(*text);
        if (bytes) return std::move(*bytes);
        // Both accept exactly the canonical texts; the codec's words name the fault.
        return common::fail(desktop::base64_error_text(*text).value_or(bytes.error().what()));
    }
};

template <>
struct StructSpec<HelperStatus> {
    static constexpr std::string_view name = "HelperStatus";
    static constexpr std::size_t array_min = 3;  // the device name may be left off
    static constexpr std::array fields = {
        field<&HelperStatus::running>("running"),
        field<&HelperStatus::http_proxy_running>("http_proxy_running"),
        field<&HelperStatus::system_proxy_enabled>("system_proxy_enabled"),
        field<&HelperStatus::device_name>("device_name"),
    };
};

template <>
struct StructSpec<ProfileRecord> {
    static constexpr std::string_view name = "ProfileRecord";
    static constexpr std::array fields = {
        field<&ProfileRecord::id>("id"),
        field<&ProfileRecord::name>("name"),
        field<&ProfileRecord::kind>("kind"),
        field<&ProfileRecord::subscribe_url>("subscribe_url"),
        field<&ProfileRecord::updated_at>("updated_at"),
        field<&ProfileRecord::proxy_count>("proxy_count"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<RulesetRecord> {
    static constexpr std::string_view name = "RulesetRecord";
    static constexpr std::array fields = {
        field<&RulesetRecord::id>("id"),
        field<&RulesetRecord::name>("name"),
        field<&RulesetRecord::rule_subscribe_url>("rule_subscribe_url"),
        field<&RulesetRecord::rule_count>("rule_count"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<SelectionRecord> {
    static constexpr std::string_view name = "SelectionRecord";
    static constexpr std::array fields = {
        field<&SelectionRecord::ruleset_id>("ruleset_id"),
        field<&SelectionRecord::ruleset_name>("ruleset_name"),
        field<&SelectionRecord::proxy_id>("proxy_id"),
        field<&SelectionRecord::proxy_name>("proxy_name"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<ProxyRecord> {
    static constexpr std::string_view name = "ProxyRecord";
    static constexpr std::array fields = {
        field<&ProxyRecord::id>("id"),
        field<&ProxyRecord::name>("name"),
        field<&ProxyRecord::protocol>("protocol"),
        field<&ProxyRecord::origin>("origin"),
        field<&ProxyRecord::profile_id>("profile_id"),
        field<&ProxyRecord::host>("host"),
        field<&ProxyRecord::port>("port"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<CustomRuleRecord> {
    static constexpr std::string_view name = "CustomRuleRecord";
    static constexpr std::array fields = {
        field<&CustomRuleRecord::id>("id"),
        field<&CustomRuleRecord::ruleset_id>("ruleset_id"),
        field<&CustomRuleRecord::ruleset_name>("ruleset_name"),
        field<&CustomRuleRecord::rule_type>("rule_type"),
        field<&CustomRuleRecord::rule>("rule"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<NoProxyEntryRecord> {
    static constexpr std::string_view name = "NoProxyEntryRecord";
    static constexpr std::array fields = {
        field<&NoProxyEntryRecord::id>("id"),
        field<&NoProxyEntryRecord::value>("value"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<ImportedProfile> {
    static constexpr std::string_view name = "ImportedProfile";
    static constexpr std::array fields = {
        field<&ImportedProfile::id>("id"),
        field<&ImportedProfile::name>("name"),
    };
    static constexpr std::size_t array_min = fields.size();
};

template <>
struct StructSpec<HelperResponse> {
    static constexpr std::string_view name = "HelperResponse";
    static constexpr std::size_t array_min = 2;  // "ok" and "message"; the rest may be left off
    static constexpr std::array fields = {
        field<&HelperResponse::ok>("ok"),
        field<&HelperResponse::message>("message"),
        field<&HelperResponse::protocol_version>("protocol_version"),
        field<&HelperResponse::status>("status"),
        field<&HelperResponse::traffic_stats>("traffic_stats"),
        field<&HelperResponse::connections>("connections"),
        field<&HelperResponse::fake_dns_count>("fake_dns_count"),
        field<&HelperResponse::fake_dns>("fake_dns"),
        field<&HelperResponse::dns_servers>("dns_servers"),
        field<&HelperResponse::profiles>("profiles"),
        field<&HelperResponse::rulesets>("rulesets"),
        field<&HelperResponse::selections>("selections"),
        field<&HelperResponse::proxies>("proxies"),
        field<&HelperResponse::custom_rules>("custom_rules"),
        field<&HelperResponse::no_proxy_entries>("no_proxy_entries"),
        field<&HelperResponse::proxy_latencies>("proxy_latencies"),
        field<&HelperResponse::imported_profile>("imported_profile"),
        field<&HelperResponse::refreshed_count>("refreshed_count"),
        field<&HelperResponse::rule_id>("rule_id"),
    };
};

}  // namespace desktop::json

namespace desktop {

common::Result<HelperResponse> decode_helper_response(json::Reader& reader) {
    return json::Decoder<HelperResponse>::decode(reader);
}

common::Result<HelperResponse> decode_helper_response_text(std::string_view text) {
    return json::decode_document<HelperResponse>(text);
}

common::Result<std::optional<MessageBytes>> decode_base64_field(json::Reader& reader) {
    return json::Decoder<std::optional<MessageBytes>>::decode(reader);
}

common::Result<std::optional<std::string>> decode_optional_string(json::Reader& reader) {
    return json::Decoder<std::optional<std::string>>::decode(reader);
}

common::Result<HelperStatus> decode_helper_status(json::Reader& reader) {
    return json::Decoder<HelperStatus>::decode(reader);
}
common::Result<vpn_config::ProfileRecord> decode_profile_record(json::Reader& reader) {
    return json::Decoder<vpn_config::ProfileRecord>::decode(reader);
}
common::Result<vpn_config::RulesetRecord> decode_ruleset_record(json::Reader& reader) {
    return json::Decoder<vpn_config::RulesetRecord>::decode(reader);
}
common::Result<vpn_config::SelectionRecord> decode_selection_record(json::Reader& reader) {
    return json::Decoder<vpn_config::SelectionRecord>::decode(reader);
}
common::Result<vpn_config::ProxyRecord> decode_proxy_record(json::Reader& reader) {
    return json::Decoder<vpn_config::ProxyRecord>::decode(reader);
}
common::Result<vpn_config::CustomRuleRecord> decode_custom_rule_record(json::Reader& reader) {
    return json::Decoder<vpn_config::CustomRuleRecord>::decode(reader);
}
common::Result<vpn_config::NoProxyEntryRecord> decode_no_proxy_entry(json::Reader& reader) {
    return json::Decoder<vpn_config::NoProxyEntryRecord>::decode(reader);
}
common::Result<vpn_config::ImportedProfile> decode_imported_profile(json::Reader& reader) {
    return json::Decoder<vpn_config::ImportedProfile>::decode(reader);
}

common::Result<vpn_config::RuleType> decode_rule_type(json::Reader& reader) {
    return json::Decoder<vpn_config::RuleType>::decode(reader);
}
common::Result<vpn_config::ProfileKind> decode_profile_kind(json::Reader& reader) {
    return json::Decoder<vpn_config::ProfileKind>::decode(reader);
}
common::Result<vpn_config::ProxyProtocol> decode_proxy_protocol(json::Reader& reader) {
    return json::Decoder<vpn_config::ProxyProtocol>::decode(reader);
}
common::Result<vpn_config::ProxyOrigin> decode_proxy_origin(json::Reader& reader) {
    return json::Decoder<vpn_config::ProxyOrigin>::decode(reader);
}

// The checks run in the order the helper's codec runs them, so the first fault it would
// name is the one named here: a stray last byte of a text one longer than a block, then
// every block but the last, then the last block's symbols, length, padding and spare bits.
std::optional<std::string> base64_error_text(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    const auto invalid_symbol = [&](std::size_t offset) {
        return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset);
    };

    const std::size_t length = text.size();
    const std::size_t remainder = length % 4;
    if (remainder == 1 && text.back() != '=' && value(text.back()) < 0) return invalid_symbol(length - 1);

    std::size_t last_block = length - remainder;
    if (remainder == 0) last_block = length >= 4 ? length - 4 : 0;
    for (std::size_t i = 0; i < last_block; ++i) {
        if (value(text[i]) < 0) return invalid_symbol(i);
    }

    std::array<std::uint32_t, 4> symbols{};
    std::size_t symbol_count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    std::size_t last_symbol = 0;
    for (std::size_t k = 0; last_block + k < length; ++k) {
        const std::size_t offset = last_block + k;
        if (text[offset] == '=') {
            if (k < 2) return invalid_symbol(offset);
            if (padding == 0) first_padding = offset;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_symbol(first_padding);
        const int symbol = value(text[offset]);
        if (symbol < 0) return invalid_symbol(offset);
        last_symbol = offset;
        symbols[symbol_count++] = static_cast<std::uint32_t>(symbol);
    }
    if (length > 0 && symbol_count < 2) return fmt::format("Invalid input length: {}", last_block + symbol_count);
    if ((padding + symbol_count) % 4 != 0) return std::string("Invalid padding");

    const std::size_t data_bytes = symbol_count * 6 / 8;
    const std::uint32_t bits = symbols[0] << 26 | symbols[1] << 20 | symbols[2] << 14 | symbols[3] << 8;
    const std::uint32_t spare = data_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (data_bytes * 8);
    if ((bits & spare) != 0) {
        return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last_symbol]),
                           last_symbol);
    }
    return std::nullopt;
}

}  // namespace desktop
