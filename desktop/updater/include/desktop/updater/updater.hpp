#pragma once
// The updater's threads: the periodic and the one-shot manifest check, and the install,
// which downloads the package named by the manifest into a private folder, verifies its
// SHA-256, hands it to the package installer and relaunches the application. All of them
// report only through the shared `UpdateState`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "desktop/services/update_state.hpp"

namespace desktop {

struct FetchOptions {
    // Further trust anchors for HTTPS (tests); the system's store otherwise.
    std::optional<std::filesystem::path> ca_file;
};

// The manifest at `location` ("request failed: ...", "unexpected status 304 from ...",
// "response is not utf-8: ...", "parse manifest: ...; body=..." with the body cut to
// kMaxBodyInError bytes).
common::Result<UpdateManifest> fetch_manifest(const std::string& location, const FetchOptions& options = {});

inline constexpr std::size_t kMaxBodyInError = 512;

// The periodic check: at once, then after every `interval` until `stop` is requested; one
// check when there is no interval.
void update_check_thread(const std::string& location, std::optional<std::chrono::milliseconds> interval,
                         const std::shared_ptr<SharedUpdateState>& state, const FetchOptions& options = {},
                         std::stop_token stop = {});

// One check, unless one is running already (then nothing changes).
void update_check_once_thread(const std::string& location, const std::shared_ptr<SharedUpdateState>& state,
                              const FetchOptions& options = {});

struct InstallOptions {
    FetchOptions fetch;
    // The installer command; the package path is appended as its last argument.
    std::vector<std::string> installer = {"/usr/bin/pkexec", "/usr/bin/dpkg", "-i"};
    // Where the private download folder is made; TMPDIR (else /tmp) when empty.
    std::filesystem::path temp_root;
    // The program started after a successful install; this executable when empty.
    std::vector<std::string> relaunch;
    // Ends the process once the relaunch is started; exit status 0 when empty.
    std::function<void()> exit_process;
    std::chrono::milliseconds restart_delay{500};
};

// Downloads, verifies and installs `manifest`'s package; every failure ends in
// `install` Failed with its text.
void update_install_thread(const UpdateManifest& manifest, const std::shared_ptr<SharedUpdateState>& state,
                           const InstallOptions& options = {});

// The three threads, started detached under their names (cut to the 15 bytes Linux keeps):
// "zev-update-check" (interval 6 hours), "zev-update-check-once", "zev-update-install".
common::Result<void> spawn_update_check(std::string location, std::shared_ptr<SharedUpdateState> state,
                                        FetchOptions options = {});
common::Result<void> spawn_update_check_once(std::string location, std::shared_ptr<SharedUpdateState> state,
                                             FetchOptions options = {});
common::Result<void> spawn_update_install(UpdateManifest manifest, std::shared_ptr<SharedUpdateState> state,
                                          InstallOptions options = {});

inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};

}  // namespace desktop
