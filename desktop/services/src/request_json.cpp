#include "desktop/services/request_json.hpp"

#include "desktop_helper_ipc/json.hpp"

namespace desktop {

// The helper reads what the protocol's own writer writes; one writer serves both programs.
std::string encode_request(const HelperRequest& request) { return desktop_helper_ipc::write_request(request); }

}  // namespace desktop
