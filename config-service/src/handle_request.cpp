/*
 * Maps each configuration command to an operation on the store and turns the result into a reply.
 * The entry point visits the command variant, opens the store just for the listed types, and lets
 * overload resolution pick the matching answer function. These functions share small helpers that
 * turn a failed result into a failure reply and a successful one into a fixed message, with data
 * added where the command has some to return. The store is a local of the visitor, so it outlives
 * the building of the reply and is gone when the visitor returns.
 */
#include "desktop_config_service/handle_request.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/white_space.hpp"
#include "vpn_config/store/config_manager.hpp"

namespace desktop_config_service {
namespace {

using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;
using vpn_config::ConfigManager;
using R = HelperRequest;

// Decides which commands are handled here. A type added to this list also needs an answer
// overload, or the visitor does not compile; a type left out gets no reply from this code, even if
// an overload exists.
template <class C>
concept ConfigurationCommand =
    std::is_same_v<C, R::Snapshot> || std::is_same_v<C, R::ImportProfile> ||
    std::is_same_v<C, R::RefreshProfiles> || std::is_same_v<C, R::RefreshRuleSets> ||
    std::is_same_v<C, R::DeleteProfile> || std::is_same_v<C, R::AssignRulesetProxy> ||
    std::is_same_v<C, R::AddRuleset> || std::is_same_v<C, R::ImportRuleset> ||
    std::is_same_v<C, R::AddCustomRule> || std::is_same_v<C, R::DeleteCustomRule> ||
    std::is_same_v<C, R::SetNoProxyEntries>;

// A store failure becomes a reply with the store's text as the message and nothing else.
HelperResponse failed(const common::Error& error) {
    return HelperResponse::failure(error.what());
}

HelperResponse answer(ConfigManager& store, R::Snapshot) {
    // A list that cannot be read fails the whole snapshot: shown as empty, an unreadable
    // store would invite the user to import or delete again.
    auto profiles = store.list_profiles();
    // Each list is checked before the next is read, so the reply carries the first failure, and
    // the moves at the end only touch results known to hold a value.
    if (!profiles) return failed(profiles.error());
    auto rulesets = store.list_rulesets();
    if (!rulesets) return failed(rulesets.error());
    auto selections = store.list_selections();
    if (!selections) return failed(selections.error());
    auto proxies = store.list_proxies();
    if (!proxies) return failed(proxies.error());
    auto custom_rules = store.list_custom_rules();
    if (!custom_rules) return failed(custom_rules.error());
    auto no_proxy_entries = store.list_no_proxy_entries();
    if (!no_proxy_entries) return failed(no_proxy_entries.error());
    return HelperResponse::success("snapshot")
        .with_snapshot(std::move(*profiles), std::move(*rulesets), std::move(*selections), std::move(*proxies),
                       std::move(*custom_rules), std::move(*no_proxy_entries));
}

HelperResponse answer(ConfigManager& store, R::ImportProfile command) {
    auto id = store.add_profile(command.name, command.url);
    if (!id) return failed(id.error());
    // The name is moved only now, after the store call has used it, to be returned together with
    // the new id.
    return HelperResponse::success("Profile imported").with_imported_profile({*id, std::move(command.name)});
}

// Shared by both refresh commands: an error becomes a failure reply without a count, a success
// carries the number the store returned, converted to the unsigned type of the reply.
HelperResponse refreshed(const common::Result<std::int64_t>& count, std::string message) {
    if (!count) return failed(count.error());
    auto reply = HelperResponse::success(std::move(message));
    reply.refreshed_count = static_cast<std::uint64_t>(*count);
    return reply;
}

HelperResponse answer(ConfigManager& store, R::RefreshProfiles) {
    return refreshed(store.refresh_profiles(), "Profiles refreshed");
}

HelperResponse answer(ConfigManager& store, R::RefreshRuleSets) {
    return refreshed(store.refresh_rulesets(), "Rule sets refreshed");
}

// The reply of a command whose store call gives nothing back but success or an error.
template <class T>
HelperResponse done(const common::Result<T>& result, std::string message) {
    // The value is never read, so this accepts a Result of void as well as one whose value the
    // reply does not need.
    if (!result) return failed(result.error());
    return HelperResponse::success(std::move(message));
}

HelperResponse answer(ConfigManager& store, R::DeleteProfile command) {
    return done(store.delete_profile(command.profile_id), "Profile deleted");
}

HelperResponse answer(ConfigManager& store, R::AssignRulesetProxy command) {
    return done(store.set_selection(command.ruleset_id, command.proxy_id), "Ruleset proxy assigned");
}

HelperResponse answer(ConfigManager& store, R::AddRuleset command) {
    return done(store.add_ruleset(command.name), "Ruleset added");
}

HelperResponse answer(ConfigManager& store, R::ImportRuleset command) {
    return done(store.add_ruleset_url(command.name, command.url), "Ruleset imported");
}

HelperResponse answer(ConfigManager& store, R::AddCustomRule command) {
    // Surrounding white space is dropped before the store sees the rule, so " example.com\n" is
    // passed on as "example.com". The trimmed view points into command.rule, which lives until
    // this function returns.
    auto id = store.add_custom_rule(command.ruleset_id, command.rule_type, common::trim_white_space(command.rule));
    if (!id) return failed(id.error());
    // The rule stays stored when the new selection fails; the reply then reports that failure.
    if (command.proxy_id) {
        // Runs only when the command names a proxy; without one, the ruleset's selection is not
        // touched here.
        if (auto selected = store.set_selection(command.ruleset_id, *command.proxy_id); !selected) {
            return failed(selected.error());
        }
    }
    auto reply = HelperResponse::success("Custom rule added");
    // The caller gets the new rule's id, the same kind of id that the delete command takes.
    reply.rule_id = *id;
    return reply;
}

HelperResponse answer(ConfigManager& store, R::DeleteCustomRule command) {
    return done(store.delete_custom_rule(command.rule_id), "Custom rule deleted");
}

HelperResponse answer(ConfigManager& store, R::SetNoProxyEntries command) {
    return done(store.set_no_proxy_entries(command.values), "No proxy entries saved");
}

}  // namespace

std::optional<HelperResponse> handle_request(const std::filesystem::path& config_dir, HelperRequest request) {
    // The lambda is instantiated for each type in the variant. The branch must be "if constexpr":
    // helper commands have no answer overload, so an ordinary "if" would not compile for them.
    return std::visit(
        [&config_dir]<class C>(C&& command) -> std::optional<HelperResponse> {
            if constexpr (!ConfigurationCommand<std::remove_cvref_t<C>>) {
                return std::nullopt;  // a helper command: the store is not even opened
            } else {
                auto store = ConfigManager::open(config_dir);
                if (!store) {
                    // Only a snapshot puts a prefix before the store's text when opening fails;
                    // the other commands return that text alone.
                    if constexpr (std::is_same_v<std::remove_cvref_t<C>, R::Snapshot>) {
                        return HelperResponse::failure("Failed to open config: " + store.error().what());
                    } else {
                        return failed(store.error());
                    }
                }
                // The variant is visited as an rvalue, so forwarding moves the command into the
                // by-value parameter of answer, which may then take its strings apart freely.
                return answer(*store, std::forward<C>(command));
            }
        },
        std::move(request.command));
}

}  // namespace desktop_config_service
