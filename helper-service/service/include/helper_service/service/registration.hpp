#pragma once
// The application's install step, run as root through pkexec with a fixed argument vector:
// the helper's socket unit is enabled and started, and the user who ran pkexec (pkexec's
// PKEXEC_UID, never an argument) is added to the helper's group, which the helper reads at
// each connection, so that user is served at once, without a new login.

#include "common/error.hpp"
#include "helper_service/service/peer.hpp"

namespace helper_service {

inline constexpr const char* kHelperSocketUnit = "fenwa.lumoth.Tarvo.PrivilegedHelper.socket";

common::Result<void> register_for_pkexec_caller(const PeerPolicy& policy);

}  // namespace helper_service
