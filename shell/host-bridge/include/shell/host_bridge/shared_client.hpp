#pragma once
// The one helper client behind the host bridge, created on first use.

#include <memory>

#include "shell/helper_client/helper_client.hpp"

namespace shell {

// The default: the helper's socket, a root server, the systemd socket unit, 300 s and 2 s.
HelperClientOptions default_helper_client_options();

// The shared client; created with the default options unless replaced.
HelperClient& shared_helper_client();

// Replaces the shared client (tests, before or between uses); the old one is destroyed,
// failing what it still had outstanding.
void replace_shared_helper_client(HelperClientOptions options);

}  // namespace shell
