#pragma once
// The journal of the helper's changes to the machine: split routes, tunnel DNS and the desktop
// proxy, each with what it replaced. Each change is written to a root-only file on
// persistent storage (/var/lib/tarvo) before it is made and removed once it is undone, so
// the boot unit after a crash and a reboot, and a helper that starts after a kill -9 of the
// previous one, find what was left behind and undo it (see recovery.hpp).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace helper_service::platform {

// The split routes through the TUN device.
struct RouteChange {
    std::string device;
    unsigned interface_index = 0;
    bool operator==(const RouteChange&) const = default;
};

// /etc/resolv.conf replaced by ours; the original is in `backup` (or was absent, or a symlink).
struct ResolvConfChange {
    std::string path;
    std::string backup;
    bool existed = true;
    std::optional<std::string> symlink_target;
    bool operator==(const ResolvConfChange&) const = default;
};

// Per-link DNS of systemd-resolved on the TUN device.
struct ResolvedLinkChange {
    std::string device;
    unsigned interface_index = 0;
    bool operator==(const ResolvedLinkChange&) const = default;
};

// Whose desktop proxy settings were changed, and how to reach them: the user's ids and the
// environment gsettings runs with (HOME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, ...).
struct GsettingsTarget {
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::vector<std::pair<std::string, std::string>> env;
    bool operator==(const GsettingsTarget&) const = default;
};

// One desktop proxy key as it was before the helper changed it, and what the helper wrote.
struct ProxySetting {
    std::string schema;
    std::string key;
    // GVariant text, as gsettings prints it.
    std::string previous;
    // The key held the schema's default (it was not set), so it is reset rather than set.
    bool previous_is_default = false;
    std::string ours;
    bool operator==(const ProxySetting&) const = default;
};

struct ProxyChange {
    GsettingsTarget target;
    std::vector<ProxySetting> settings;
    bool operator==(const ProxyChange&) const = default;
};

struct JournalState {
    std::optional<RouteChange> routes;
    std::optional<ResolvConfChange> resolv_conf;
    std::optional<ResolvedLinkChange> resolved_link;
    std::optional<ProxyChange> system_proxy;
    bool operator==(const JournalState&) const = default;
};

// Where the journal and the files it keeps (the resolv.conf backup) live.
inline constexpr const char* kStateDir = "/var/lib/tarvo";

class ChangeJournal {
public:
    // "/var/lib/tarvo/system-changes.json".
    static std::filesystem::path default_path();
    // The journal of the installed helper, at the default path.
    static std::shared_ptr<ChangeJournal> system();

    explicit ChangeJournal(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const noexcept { return file_; }

    // What the file holds now; an absent file is an empty state. A damaged file is an error.
    common::Result<JournalState> load() const;

    // Each write replaces the file atomically (mode 0600; the directory is made 0700 when
    // missing) and is synced. A change that can't be recorded must not be made.
    common::Result<void> record_routes(const RouteChange& change);
    common::Result<void> clear_routes();
    common::Result<void> record_resolv_conf(const ResolvConfChange& change);
    common::Result<void> clear_resolv_conf();
    common::Result<void> record_resolved_link(const ResolvedLinkChange& change);
    common::Result<void> clear_resolved_link();
    common::Result<void> record_system_proxy(const ProxyChange& change);
    common::Result<void> clear_system_proxy();

private:
    template <class Edit>
    common::Result<void> update(Edit edit);
    common::Result<JournalState> load_unlocked() const;
    common::Result<void> store(const JournalState& state) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace helper_service::platform
