#pragma once
// The JSON form of requests and replies.
//
// Writers produce compact JSON with the keys in protocol order. Readers accept more than
// the writers produce (keys in any order, unknown keys ignored, null for an absent optional
// key, records and messages also as arrays of their values in key order) and refuse
// everything else with a readable reason: "duplicate field `x`", "missing field `x`",
// "invalid type: ..., expected ...", "invalid length n, expected struct X with m elements",
// "unknown variant `x`, expected one of ...". Byte fields must be canonical standard base64.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop_helper_ipc/json_tree.hpp"
#include "desktop_helper_ipc/request.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop_helper_ipc {

std::string write_request(const HelperRequest& request);
std::string write_response(const HelperResponse& response);

common::Result<HelperRequest> read_request(std::string_view text);
common::Result<HelperResponse> read_response(std::string_view text);

// The pieces of `read_request` for a reader that parses the text itself (the root helper's,
// which reports positions).

// How a rule type may be written: by its name, or also as a map whose single key is the
// name and whose value is null or an empty map.
enum class RuleTypeForms { Name, NameOrMap };

// The index in kCommandNames of a "command" value.
common::Result<std::size_t> read_command_tag(const json::Value& value);

// The fields of a command: `request` is the request object (its "command" member is no
// field of any command) or the array form with the command name first.
common::Result<HelperRequest> read_command(std::size_t command, const json::Value& request, RuleTypeForms forms);

// A value as error texts name it: "integer `5`", "string \"x\"", "map", ...
std::string describe(const json::Value& value);

}  // namespace desktop_helper_ipc
