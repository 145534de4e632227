#pragma once
// The JSON text of a request as the desktop core sends it to the helper: compact, "command"
// first, then the command's fields in protocol order; quotes and backslashes escaped,
// control characters as \b \f \n \r \t or \u00xx, everything else (non-ASCII text and "/"
// included) as it is; "proxy_id" of "add_custom_rule" written as null when no proxy is given.

#include <string>

#include "desktop_helper_ipc/request.hpp"

namespace desktop {

using desktop_helper_ipc::HelperRequest;

std::string encode_request(const HelperRequest& request);

}  // namespace desktop
