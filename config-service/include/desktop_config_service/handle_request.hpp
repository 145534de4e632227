#pragma once
// Answers the configuration commands of the helper protocol straight from the
// configuration store, in whichever process receives them.

#include <filesystem>
#include <optional>

#include "desktop_helper_ipc/request.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop_config_service {

// The reply to a configuration command ("snapshot", "import_profile", "refresh_profiles",
// "refresh_rule_sets", "delete_profile", "assign_ruleset_proxy", "add_ruleset",
// "import_ruleset", "add_custom_rule", "delete_custom_rule", "set_no_proxy_entries"),
// failures included; none for every other command, which then touches nothing.
//
// Each call opens the store in `config_dir`, runs its operations on the calling thread
// (downloads included) and closes the store before it returns. No state is kept between
// calls, so calls from several threads or processes only meet in the database's locking.
std::optional<desktop_helper_ipc::HelperResponse> handle_request(const std::filesystem::path& config_dir,
                                                                 desktop_helper_ipc::HelperRequest request);

}  // namespace desktop_config_service
