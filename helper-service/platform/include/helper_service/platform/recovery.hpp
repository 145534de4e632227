#pragma once
// Undoes what an earlier helper process recorded in the change journal and did not undo
// itself (it crashed or was killed, or the machine went down): split routes through a TUN
// device that still exists, the tunnel DNS, the desktop proxy (its previous values written
// back). Runs at boot (the package's boot unit, the machine's changes only: a desktop
// proxy needs its user's session) and at every helper start, before the first request.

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

enum class RecoveryScope {
    All,
    // resolv.conf, the resolved link and the routes; the desktop proxy stays recorded.
    Machine,
};

// A journal that can't be read is reported and moved aside ("<file>.damaged").
RecoveryReport undo_previous_changes(ChangeJournal& journal, RecoveryScope scope = RecoveryScope::All);

}  // namespace helper_service::platform
