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
#include "desktop_helper_ipc/request.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop_helper_ipc {

std::string write_request(const HelperRequest& request);
std::string write_response(const HelperResponse& response);

common::Result<HelperRequest> read_request(std::string_view text);
common::Result<HelperResponse> read_response(std::string_view text);

}  // namespace desktop_helper_ipc
