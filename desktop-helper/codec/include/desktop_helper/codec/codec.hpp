#pragma once
// The root helper's side of the JSON wire: requests in, replies out.
//
// The request reader is stricter about reporting than the application's: every error names
// where reading stopped, "... at line L column C" (line from 1, column in bytes of that line
// read so far, a refused character included). It accepts the object form with the
// "command" tag anywhere and the array form with the command name first, and a rule type
// by name or as a map with the name as its single key.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop_helper_ipc/request.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop_helper {

using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;

// One whole request: after the value only JSON white space may follow.
common::Result<HelperRequest> read_helper_request(std::string_view text);

// Appends the reply's compact JSON (keys in protocol order, absent items left out).
void write_helper_response(const HelperResponse& response, std::string& out);

// Appends one JSON string literal: quote and reverse solidus escaped, the short escapes for
// \b \t \n \f \r, \u00xx for other control bytes, every other byte copied unchanged.
void write_json_string(std::string_view text, std::string& out);

namespace version {
// "0.2.0 (build 407, <commit>)".
std::string full_version();
}  // namespace version

}  // namespace desktop_helper
