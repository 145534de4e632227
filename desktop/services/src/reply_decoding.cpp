/*
 * Turns the JSON the helper sends into typed replies and records. The specializations in
 * desktop::json tell the generic decoder how to read enumerations, base64 payloads and keyed
 * records, and the decode functions below them only pick the type. Those that take a reader
 * consume one value and leave the rest for the next call, while the text form wants one complete
 * document. When the shared codec refuses a payload, base64_error_text walks the same text again
 * to word the reason.
 */
#include "desktop/services/reply_decoding.hpp"

#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "desktop/json/decode.hpp"
#include "desktop_helper_ipc/json_keys.hpp"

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

// Reads an enumeration by its variant name. The index found in the names is used directly on the
// table's entries, so both must list the variants in the same order.
template <class E>
    requires std::is_enum_v<E>
struct Decoder<E> {
    static Result<E> decode(Reader& reader) {
        static constexpr auto names = vpn_config::variant_names<E>();
        auto index = decode_variant(reader, vpn_config::type_name<E>(), names);
        if (!index) return std::unexpected(std::move(index.error()));
        return vpn_config::detail::EnumTable<E>::entries[*index].value;
    }
};

// A diagnostics message travels as base64 text.
template <>
struct Decoder<MessageBytes> {
    static Result<MessageBytes> decode(Reader& reader) {
        auto text = Decoder<std::string>::decode(reader);
        // A value that is not a string fails here with the string decoder's own reason, before any
        // base64 check.
        if (!text) return std::unexpected(std::move(text.error()));
        auto bytes = common::base64::decode(*text);
        if (bytes) return std::move(*bytes);
        // Both accept exactly the canonical texts; the codec's words name the fault.
        return common::fail(desktop::base64_error_text(*text).value_or(bytes.error().what()));
    }
};

namespace keys = desktop_helper_ipc::json_keys;

// How short the array form may be: every record gives all its elements, but the status may
// stop after its third ("device_name" left off) and the reply after "ok" and "message".
template <class T>
inline constexpr std::size_t kArrayMin = std::tuple_size_v<std::remove_const_t<decltype(keys::Keys<T>::keys)>>;
// [true,false,true] is therefore a complete status, with the device name absent.
template <>
inline constexpr std::size_t kArrayMin<HelperStatus> = 3;
template <>
inline constexpr std::size_t kArrayMin<HelperResponse> = 2;

// The reply and its records are read by the keys the helper protocol writes them with.
template <keys::Keyed T>
struct StructSpec<T> {
    static constexpr std::string_view name = keys::Keys<T>::name;
    // Each key's name and member come from the protocol's key table, so no key is spelled a second
    // time here.
    static constexpr auto fields =
        keys::fields_of<T>([]<auto Member>(keys::Key<Member> key) { return field<Member>(key.name); });
    static constexpr std::size_t array_min = kArrayMin<T>;
};

}  // namespace desktop::json

namespace desktop {

common::Result<HelperResponse> decode_helper_response(json::Reader& reader) {
    return json::Decoder<HelperResponse>::decode(reader);
}

// Unlike the reader form, this refuses anything but white space after the value.
common::Result<HelperResponse> decode_helper_response_text(std::string_view text) {
    return json::decode_document<HelperResponse>(text);
}

// Null gives an absent payload, while "" gives a present payload of zero bytes.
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
    // Gives 0 to 63 for a symbol of the standard alphabet and -1 for anything else. "=" also gives
    // -1, so padding has to be recognized before this is asked.
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // The byte is printed as a decimal number; the cast keeps bytes above 127 positive, so 0xC3
    // reads as 195.
    const auto invalid_symbol = [&](std::size_t offset) {
        return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset);
    };

    const std::size_t length = text.size();
    const std::size_t remainder = length % 4;
    // "A!AA" plus a newline has length 5, so the newline at offset 4 is named although "!" stands
    // earlier.
    if (remainder == 1 && text.back() != '=' && value(text.back()) < 0) return invalid_symbol(length - 1);

    // The last block is the incomplete one, or the last full one when the length divides by four:
    // lengths 6 and 8 both give 4. An empty text must not subtract. Padding is legal only in this
    // block, so the loop below refuses "=" anywhere earlier.
    std::size_t last_block = length - remainder;
    if (remainder == 0) last_block = length >= 4 ? length - 4 : 0;
    for (std::size_t i = 0; i < last_block; ++i) {
        if (value(text[i]) < 0) return invalid_symbol(i);
    }

    // Places that stay unfilled must be zero, because all four enter the bit pattern below.
    std::array<std::uint32_t, 4> symbols{};
    std::size_t symbol_count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    std::size_t last_symbol = 0;
    for (std::size_t k = 0; last_block + k < length; ++k) {
        const std::size_t offset = last_block + k;
        if (text[offset] == '=') {
            // One byte needs two symbols, so "=" cannot stand in the first two places: "A==="
            // fails at offset 1.
            if (k < 2) return invalid_symbol(offset);
            if (padding == 0) first_padding = offset;
            ++padding;
            continue;
        }
        // A symbol after padding blames the first "=", not itself: "AA=A" names offset 2.
        if (padding > 0) return invalid_symbol(first_padding);
        const int symbol = value(text[offset]);
        if (symbol < 0) return invalid_symbol(offset);
        last_symbol = offset;
        symbols[symbol_count++] = static_cast<std::uint32_t>(symbol);
    }
    // A single symbol carries only six bits, less than a byte. "AAAAA" reports 4 + 1 = 5.
    if (length > 0 && symbol_count < 2) return fmt::format("Invalid input length: {}", last_block + symbol_count);
    // Padding is mandatory: "AAA" and "AA=" both count three places and are refused.
    if ((padding + symbol_count) % 4 != 0) return std::string("Invalid padding");

    // Two, three or four symbols give one, two or three bytes, packed from the top bit down. The
    // mask covers what lies below those bytes and must be zero there. For "AB==" the bits are
    // 0x00100000 and the mask is 0x00FFFFFF, so "B" is named as the last symbol.
    const std::size_t data_bytes = symbol_count * 6 / 8;
    const std::uint32_t bits = symbols[0] << 26 | symbols[1] << 20 | symbols[2] << 14 | symbols[3] << 8;
    const std::uint32_t spare = data_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (data_bytes * 8);
    if ((bits & spare) != 0) {
        return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last_symbol]),
                           last_symbol);
    }
    // No fault found, which means the text is canonical; an empty text also ends here.
    return std::nullopt;
}

}  // namespace desktop
