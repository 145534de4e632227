/*
 * Prepares the machine for the calling user: finds the group's name, adds the user if needed, then
 * enables the socket. A failed step returns its error at once, so the socket is enabled only after
 * the membership step has succeeded.
 */
#include "helper_service/service/registration.hpp"

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper_service/platform/program.hpp"

namespace helper_service {
namespace {

namespace platform = helper_service::platform;

const std::vector<std::pair<std::string, std::string>> kEnvironment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                                      {"LC_ALL", "C"}};

common::Result<void> run(std::string program, std::vector<std::string> args) {
    auto done = platform::run_program(platform::ProgramRun{std::move(program), std::move(args), kEnvironment,
                                                           std::nullopt, std::nullopt, std::chrono::seconds(60)});
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

common::Result<void> register_for_pkexec_caller(const PeerPolicy& policy) {
    if (!policy.allowed_group) return common::fail("the helper's group does not exist");
    std::vector<char> buffer(16384);
    group group_entry{};
    group* group_found = nullptr;
    // A missing entry is no error to getgrgid_r: it returns 0 with a null result, so both are
    // tested.
    if (::getgrgid_r(*policy.allowed_group, &group_entry, buffer.data(), buffer.size(), &group_found) != 0 ||
        group_found == nullptr) {
        return common::fail(fmt::format("no group with id {}", *policy.allowed_group));
    }
    const std::string group_name = group_found->gr_name;

    const char* caller = std::getenv("PKEXEC_UID");
    // Without PKEXEC_UID there is no user to add, and only the socket is enabled.
    if (caller != nullptr && *caller != '\0') {
        char* end = nullptr;
        const unsigned long uid = std::strtoul(caller, &end, 10);
        // strtoul stops at the first character it can't use: "1000x" leaves `end` at the "x" and
        // is refused.
        if (*end != '\0') return common::fail(fmt::format("PKEXEC_UID {} is no user id", caller));
        // Root needs no membership, and a user already in the group is skipped, so registering
        // again doesn't run usermod.
        if (uid != 0 && !in_helper_group(static_cast<uid_t>(uid), policy.allowed_group)) {
            std::vector<char> user_buffer(16384);
            passwd user{};
            passwd* user_found = nullptr;
            if (::getpwuid_r(static_cast<uid_t>(uid), &user, user_buffer.data(), user_buffer.size(), &user_found) !=
                    0 ||
                user_found == nullptr) {
                return common::fail(fmt::format("no user with id {}", uid));
            }
            // Without --append, usermod would replace the user's supplementary groups with this
            // one.
            if (auto added = run("/usr/sbin/usermod", {"--append", "--groups", group_name, user_found->pw_name});
                !added) {
                return added;
            }
        }
    }
    return run("/usr/bin/systemctl", {"enable", "--now", kHelperSocketUnit});
}

}  // namespace helper_service
