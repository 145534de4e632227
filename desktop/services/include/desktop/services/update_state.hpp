#pragma once
// What the application shares about updates: the updater's state behind one mutex, the
// manifest on the update server, the ignored-versions file, version comparison and the
// availability rule, the manifest location and the two version texts.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "desktop/services/build_info.hpp"

namespace desktop {

// The manifest at the manifest location; only "version" is required.
struct UpdateManifest {
    std::string version;
    std::uint64_t build = 0;
    std::string url;
    std::string notes;
    bool mandatory = false;
    std::string sha256;  // hexadecimal SHA-256 of the package
    std::string published_at;

    bool operator==(const UpdateManifest&) const = default;
};

namespace install_phase {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Downloading {
    float fraction = 0;  // 0 to 1
    bool operator==(const Downloading&) const = default;
};
struct Installing {
    bool operator==(const Installing&) const = default;
};
struct Restarting {
    bool operator==(const Restarting&) const = default;
};
struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
};
}  // namespace install_phase

using InstallPhase = std::variant<install_phase::Idle, install_phase::Downloading, install_phase::Installing,
                                  install_phase::Restarting, install_phase::Failed>;

struct UpdateState {
    std::vector<std::string> ignored_versions;  // never offered
    std::optional<UpdateManifest> latest;       // from the last successful check
    std::optional<std::string> last_error;      // of the last check; none while one runs
    InstallPhase install;
    bool checking = false;

    bool operator==(const UpdateState&) const = default;
};

// The one shared `UpdateState`. The lock is held only while a field changes or the state
// is copied, never across a transfer, a file operation or a sleep.
class SharedUpdateState {
public:
    explicit SharedUpdateState(UpdateState initial = {}) : state_(std::move(initial)) {}

    UpdateState read() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    // Runs `change` on the state under the lock and returns what it returns.
    template <class F>
    decltype(auto) modify(F&& change) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(change)(state_);
    }

private:
    mutable std::mutex mutex_;
    UpdateState state_;
};

void set_install_state(SharedUpdateState& shared, InstallPhase phase);
UpdateState read_update_state(const SharedUpdateState& shared);

// Splits both at "." and "-"; a side that ran out supplies "0"; a pair of unsigned 64-bit
// decimal numbers compares as numbers, any other pair byte by byte; the first unequal pair
// decides.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// A manifest not ignored whose version is newer than this build's, or the same version
// with a higher build number.
bool update_available(const UpdateState& state);

// "1.0.5 (build 407, 0123abcd)" and "v1.0.5 · build 407".
std::string full_version();
std::string marketing_label();

// ZEV_UPDATE_URL when it is set (even empty), else the built-in location.
std::string manifest_location();

// The manifest object: keys in any order, unknown keys ignored, a repeated key an error.
common::Result<UpdateManifest> parse_update_manifest(std::string_view text);

// "update-ignored.json" in the configuration directory.
inline constexpr std::string_view kIgnoredVersionsFile = "update-ignored.json";

// The "versions" of the ignored-versions file; a missing, unreadable or invalid file (a
// repeated key, a version that is not a string) gives an empty list.
std::vector<std::string> read_ignored_versions(const std::filesystem::path& config_dir);

// Writes the file with an empty "versions" list (two-space indentation).
common::Result<void> clear_ignored_versions(const std::filesystem::path& config_dir);

// The state the application starts with: the ignored versions from the file, nothing else.
UpdateState initial_update_state(const std::filesystem::path& config_dir);

}  // namespace desktop
