/*
 * Keeps a JSON file of the system changes now in force, so that a later process can undo them.
 * Recording and clearing both go through update, which under the mutex reads the file, edits one
 * entry and hands the state to store if it differs. Nothing is cached between calls: the file is
 * read again each time. store swaps in a complete new file by rename, and an empty state means no
 * file at all.
 */
#include "helper_service/platform/change_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace helper_service::platform {
namespace {

using nlohmann::json;

// The environment is an array of [key, value] pairs and not an object, so its order and any
// repeated key survive the round trip. An unset uid or gid is left out, and target_from_json reads
// the missing key back as unset.
json target_to_json(const GsettingsTarget& target) {
    json env = json::array();
    for (const auto& [key, value] : target.env) env.push_back(json::array({key, value}));
    json out = {{"env", env}};
    if (target.uid) out["uid"] = *target.uid;
    if (target.gid) out["gid"] = *target.gid;
    return out;
}

GsettingsTarget target_from_json(const json& in) {
    GsettingsTarget target;
    if (in.contains("uid")) target.uid = in.at("uid").get<uid_t>();
    if (in.contains("gid")) target.gid = in.at("gid").get<gid_t>();
    for (const auto& pair : in.at("env")) {
        target.env.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    return target;
}

// A recorded change becomes one top-level key and an unrecorded one leaves no key, so presence is
// what tells the two apart. A field added here must be read under the same name in
// state_from_json.
json state_to_json(const JournalState& state) {
    json out = json::object();
    if (state.routes) {
        out["routes"] = {{"device", state.routes->device}, {"interface_index", state.routes->interface_index}};
    }
    if (state.resolv_conf) {
        json entry = {{"path", state.resolv_conf->path},
                      {"backup", state.resolv_conf->backup},
                      {"existed", state.resolv_conf->existed}};
        if (state.resolv_conf->symlink_target) entry["symlink_target"] = *state.resolv_conf->symlink_target;
        out["resolv_conf"] = entry;
    }
    if (state.resolved_link) {
        out["resolved_link"] = {{"device", state.resolved_link->device},
                                {"interface_index", state.resolved_link->interface_index}};
    }
    if (state.system_proxy) {
        json settings = json::array();
        for (const auto& setting : state.system_proxy->settings) {
            settings.push_back({{"schema", setting.schema},
                                {"key", setting.key},
                                {"previous", setting.previous},
                                {"previous_is_default", setting.previous_is_default},
                                {"ours", setting.ours}});
        }
        out["system_proxy"] = {{"target", target_to_json(state.system_proxy->target)}, {"settings", settings}};
    }
    return out;
}

// The reverse of state_to_json. A missing section is a change that was not recorded, but a section
// without one of its required fields makes at() throw, which load_unlocked reports as a damaged
// journal. Only symlink_target, uid, gid and settings may be absent, so a new required field would
// make files written before it unreadable.
JournalState state_from_json(const json& in) {
    JournalState state;
    if (in.contains("routes")) {
        const auto& r = in.at("routes");
        state.routes = RouteChange{r.at("device").get<std::string>(), r.at("interface_index").get<unsigned>()};
    }
    if (in.contains("resolv_conf")) {
        const auto& r = in.at("resolv_conf");
        ResolvConfChange change{r.at("path").get<std::string>(), r.at("backup").get<std::string>(),
                                r.at("existed").get<bool>(), std::nullopt};
        if (r.contains("symlink_target")) change.symlink_target = r.at("symlink_target").get<std::string>();
        state.resolv_conf = change;
    }
    if (in.contains("resolved_link")) {
        const auto& r = in.at("resolved_link");
        state.resolved_link =
            ResolvedLinkChange{r.at("device").get<std::string>(), r.at("interface_index").get<unsigned>()};
    }
    if (in.contains("system_proxy")) {
        const auto& entry = in.at("system_proxy");
        ProxyChange change{target_from_json(entry.at("target")), {}};
        if (entry.contains("settings")) {
            for (const auto& setting : entry.at("settings")) {
                change.settings.push_back(ProxySetting{
                    setting.at("schema").get<std::string>(), setting.at("key").get<std::string>(),
                    setting.at("previous").get<std::string>(), setting.at("previous_is_default").get<bool>(),
                    setting.at("ours").get<std::string>()});
            }
        }
        state.system_proxy = std::move(change);
    }
    return state;
}

}  // namespace

std::filesystem::path ChangeJournal::default_path() { return std::filesystem::path(kStateDir) / "system-changes.json"; }

// Callers of this share one object and so one mutex; the static is built once even when threads
// race for the first call.
std::shared_ptr<ChangeJournal> ChangeJournal::system() {
    static const std::shared_ptr<ChangeJournal> journal = std::make_shared<ChangeJournal>(default_path());
    return journal;
}

common::Result<JournalState> ChangeJournal::load() const {
    std::lock_guard lock(mutex_);
    return load_unlocked();
}

// Expects the caller to hold mutex_. No file gives an empty state, since store removes the file
// when nothing is recorded; an empty or cut-off file fails to parse and is an error instead.
common::Result<JournalState> ChangeJournal::load_unlocked() const {
    // O_NOFOLLOW makes the open fail when the journal's own name is a symlink.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return JournalState{};
        return common::fail(fmt::format("cannot read {}: {}", file_.string(), std::strerror(errno)));
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    const int read_errno = errno;
    ::close(fd);
    if (got < 0) return common::fail(fmt::format("cannot read {}: {}", file_.string(), std::strerror(read_errno)));
    try {
        return state_from_json(json::parse(text));
    } catch (const json::exception& error) {
        return common::fail(fmt::format("damaged change journal {}: {}", file_.string(), error.what()));
    }
}

common::Result<void> ChangeJournal::store(const JournalState& state) const {
    const auto dir = file_.parent_path();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return common::fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
    if (state == JournalState{}) {
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
            return common::fail(fmt::format("cannot remove {}: {}", file_.string(), std::strerror(errno)));
        }
        return {};
    }
    const std::string text = state_to_json(state).dump(2) + "\n";
    // The text goes to a side file first, so a crash while writing leaves the old journal whole. A
    // side file left by such a crash is unlinked, as O_EXCL would otherwise refuse to create it.
    const auto temp = file_.string() + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return common::fail(fmt::format("cannot write {}: {}", temp, std::strerror(errno)));
    std::size_t done = 0;
    // write may take only a part: of 5000 bytes a first call may store 4096, and the next starts
    // at offset 4096 with the other 904.
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return common::fail(fmt::format("cannot write {}: {}", temp, std::strerror(err)));
        }
        done += static_cast<std::size_t>(put);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The data must be on disk before the journal's name points at it, or a power cut could leave
    // an empty file there. When the sync fails the rename is skipped and the old journal stays.
    if (!synced || ::rename(temp.c_str(), file_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return common::fail(fmt::format("cannot write {}: {}", file_.string(), std::strerror(err)));
    }
    // The rename itself must survive a power cut: the journal is what the boot unit reads.
    if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// Runs one read, edit and write cycle under the lock, so two threads that record different changes
// can't drop each other's entry. A journal that can't be read fails the call before edit runs,
// which keeps that file from being overwritten.
template <class Edit>
common::Result<void> ChangeJournal::update(Edit edit) {
    std::lock_guard lock(mutex_);
    auto state = load_unlocked();
    if (!state) return std::unexpected(state.error());
    const JournalState before = *state;
    edit(*state);
    // Clearing what was never recorded touches nothing (a device closed without routes).
    if (*state == before) return {};
    return store(*state);
}

// Replaces the whole earlier entry of this kind and keeps the others: recording tun0 and then tun1
// leaves only tun1 under routes.
common::Result<void> ChangeJournal::record_routes(const RouteChange& change) {
    return update([&](JournalState& s) { s.routes = change; });
}
common::Result<void> ChangeJournal::clear_routes() {
    return update([](JournalState& s) { s.routes.reset(); });
}
common::Result<void> ChangeJournal::record_resolv_conf(const ResolvConfChange& change) {
    return update([&](JournalState& s) { s.resolv_conf = change; });
}
common::Result<void> ChangeJournal::clear_resolv_conf() {
    return update([](JournalState& s) { s.resolv_conf.reset(); });
}
common::Result<void> ChangeJournal::record_resolved_link(const ResolvedLinkChange& change) {
    return update([&](JournalState& s) { s.resolved_link = change; });
}
common::Result<void> ChangeJournal::clear_resolved_link() {
    return update([](JournalState& s) { s.resolved_link.reset(); });
}
common::Result<void> ChangeJournal::record_system_proxy(const ProxyChange& change) {
    return update([&](JournalState& s) { s.system_proxy = change; });
}
common::Result<void> ChangeJournal::clear_system_proxy() {
    return update([](JournalState& s) { s.system_proxy.reset(); });
}

}  // namespace helper_service::platform
