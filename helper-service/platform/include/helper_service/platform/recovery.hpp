#pragma once
// Undoes what an earlier helper process recorded in the change journal and did not undo
// itself (it crashed or was killed): split routes through a TUN device that still exists,
// the tunnel DNS, the desktop proxy. Runs once at helper start, before the first request.

#include <string>
#include <vector>

#include "helper_service/platform/change_journal.hpp"

namespace helper_service::platform {

struct RecoveryReport {
    // What was found and undone ("split routes via tun0", "tunnel DNS in /etc/resolv.conf", ...).
    std::vector<std::string> undone;
    // What could not be undone; those entries stay in the journal for the next start.
    std::vector<std::string> errors;
};

// A journal that can't be read is reported and moved aside ("<file>.damaged").
RecoveryReport undo_previous_changes(ChangeJournal& journal);

}  // namespace helper_service::platform
