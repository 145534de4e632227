#pragma once
// The helper's reply as the desktop core reads it: strict about required keys, value types,
// integer ranges and repeated keys; lenient about key order, omitted or null optional keys,
// unknown keys, records and replies written as arrays of their values, and enumerations
// written as "Name" or {"Name": null}. One bad value fails the whole reply.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop/json/reader.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop {

using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;
using desktop_helper_ipc::MessageBytes;

// One reply at the reader's position; what follows it is left to the caller.
common::Result<HelperResponse> decode_helper_response(json::Reader& reader);

// A whole reply text: one reply, then nothing but white space.
common::Result<HelperResponse> decode_helper_response_text(std::string_view text);

// Null (absent) or canonical standard base64 with padding. Malformed text fails with the
// codec's words: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}." or "Invalid padding".
common::Result<std::optional<MessageBytes>> decode_base64_field(json::Reader& reader);

// Null (absent) or a string.
common::Result<std::optional<std::string>> decode_optional_string(json::Reader& reader);

common::Result<HelperStatus> decode_helper_status(json::Reader& reader);
common::Result<vpn_config::ProfileRecord> decode_profile_record(json::Reader& reader);
common::Result<vpn_config::RulesetRecord> decode_ruleset_record(json::Reader& reader);
common::Result<vpn_config::SelectionRecord> decode_selection_record(json::Reader& reader);
common::Result<vpn_config::ProxyRecord> decode_proxy_record(json::Reader& reader);
common::Result<vpn_config::CustomRuleRecord> decode_custom_rule_record(json::Reader& reader);
common::Result<vpn_config::NoProxyEntryRecord> decode_no_proxy_entry(json::Reader& reader);
common::Result<vpn_config::ImportedProfile> decode_imported_profile(json::Reader& reader);

common::Result<vpn_config::RuleType> decode_rule_type(json::Reader& reader);
common::Result<vpn_config::ProfileKind> decode_profile_kind(json::Reader& reader);
common::Result<vpn_config::ProxyProtocol> decode_proxy_protocol(json::Reader& reader);
common::Result<vpn_config::ProxyOrigin> decode_proxy_origin(json::Reader& reader);

// The codec's words for malformed base64 text, or none when `text` is canonical.
std::optional<std::string> base64_error_text(std::string_view text);

}  // namespace desktop
