#pragma once
// Group membership as the user and group databases say at the moment of the call (through
// NSS), not as a process's credentials froze it at login: a user added to a group a minute
// ago is a member now.

#include <sys/types.h>

#include <optional>
#include <string>

namespace common {

// Whether the user `uid` has `gid` as primary group or is listed in it.
bool is_group_member(uid_t uid, gid_t gid);

// The id of the group named `name`; none when there is no such group.
std::optional<gid_t> group_id(const std::string& name);

}  // namespace common
