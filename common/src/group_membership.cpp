/*
 * Looks up users and groups through the reentrant database calls, with the results' strings held
 * in local buffers. Membership checks the primary group first and fetches the full group list only
 * if that doesn't match.
 */
#include "common/group_membership.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <vector>

namespace common {

bool is_group_member(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the list is too small, `getgrouplist` stores the needed size in `count`: for 70 groups
    // the second pass has room for 70.
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
    }
    // Cuts off unused slots, whose zeros would otherwise match group 0.
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::optional<gid_t> group_id(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

}  // namespace common
