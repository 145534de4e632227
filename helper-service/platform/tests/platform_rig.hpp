#pragma once
// What the namespace tests of the platform layer share: a private mount namespace whose /etc
// is an overlay (so resolv.conf can be replaced, renamed over and restored without touching
// the machine's), a private D-Bus session with GSettings' keyfile backend, and small waits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "helper_service/platform/change_journal.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform::test {

// Why these tests can't run here (not root, no TUN, no namespaces), or none.
std::optional<std::string> skip_reason();

// Moves the whole test process into a new mount namespace (private propagation) and lays an
// overlay over /etc whose writes land in `scratch`. The machine's /etc never changes.
common::Result<void> isolate_etc(const std::filesystem::path& scratch);

// A private session bus and a GSettings keyfile store under `dir`, with the environment that
// gsettings needs to use them.
struct DesktopSession {
    testing_support::ChildProcess bus;
    std::vector<std::pair<std::string, std::string>> env;

    static common::Result<DesktopSession> start(const std::filesystem::path& dir);
    GsettingsTarget target() const { return GsettingsTarget{std::nullopt, std::nullopt, env}; }
};

// Polls `done` until it holds; false at the deadline (a generous one: never a timing check).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);

}  // namespace helper_service::platform::test
