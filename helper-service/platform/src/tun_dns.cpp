/*
 * Sends the system's DNS lookups to the tunnel's server and undoes that afterwards, either by
 * rewriting resolv.conf or by calling systemd-resolved over D-Bus. make_default_tun_dns_backend()
 * picks the method by asking the system bus whether resolved is there. Requests pass through the C
 * entry point, which checks the server and finds the link's name, and on to the backend's
 * install() or remove(). Both backends write to the change journal before they alter the system
 * and clear their record only after the old state is back, so an interrupted change can still be
 * undone.
 */
#include "helper_service/platform/tun_dns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "helper_service/platform/system_proxy.hpp"
#include "log_targets.hpp"

namespace helper_service::platform {
namespace {

// Identifies a file as ours: contents_for() puts it at the very start and restore_resolv_conf()
// looks for it there. If this text changes, a file written with the old text is taken for another
// program's and kept.
constexpr const char* kMarker = "# Written by fenwa.lumoth.Tarvo while TUN mode runs";

std::string errno_text(const std::string& what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Reads until read() returns 0 instead of trusting a size from stat. A symlink is followed, so the
// bytes are those of its target.
common::Result<std::string> read_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::fail(errno_text("cannot read " + path.string(), errno));
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved because close() may overwrite errno before the message is built.
            const int err = errno;
            ::close(fd);
            return common::fail(errno_text("cannot read " + path.string(), err));
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// write() may take only part of the data, so the loop goes on from done: if 100 of 150 bytes were
// taken, the next call offers the last 50. The fsync reports late write errors and gets the data
// to disk before a caller renames the file into place.
common::Result<void> write_all(int fd, std::string_view bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return common::fail(errno_text("cannot write " + path, errno));
        done += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) return common::fail(errno_text("cannot write " + path, errno));
    return {};
}

common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // O_EXCL refuses a path that already exists, so callers unlink it first, and a file or link
    // put there in between makes the call fail. The umask may strip bits from the mode given here,
    // so fchmod sets it again: under umask 077, 0644 would become 0600 and other users couldn't
    // read the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return common::fail(errno_text("cannot write " + path.string(), errno));
    ::fchmod(fd, mode);
    auto written = write_all(fd, bytes, path.string());
    ::close(fd);
    // A half-written file is removed, so callers find either the complete file or none.
    if (!written) ::unlink(path.c_str());
    return written;
}

// Replaces the file by a rename, so readers never see half a file. A bind-mounted file (as in
// `ip netns exec` and containers) can't be renamed over (EBUSY): it is rewritten in place.
common::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // The temporary file lies in the same directory because a rename works only within one
    // filesystem. A leftover from an interrupted run is unlinked first, as the exclusive create
    // would fail on it.
    const std::filesystem::path temp = path.string() + ".tarvo-new";
    ::unlink(temp.c_str());
    if (auto written = write_new_file(temp, bytes, mode); !written) return written;
    // rename() replaces the name itself. If path is a symlink, the link goes and its target keeps
    // its contents, which is why install() needs no backup for a link.
    if (::rename(temp.c_str(), path.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(temp.c_str());
    if (err != EBUSY && err != EXDEV) return common::fail(errno_text("cannot replace " + path.string(), err));
    // The file is truncated and filled again, so it keeps its own mode and the one passed in isn't
    // used.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return common::fail(errno_text("cannot write " + path.string(), errno));
    auto written = write_all(fd, bytes, path.string());
    ::close(fd);
    return written;
}

// readlink adds no terminator, so the length comes from its return value. On failure errno is left
// as it was for the caller's message.
std::optional<std::string> read_link(const std::filesystem::path& path) {
    std::array<char, 4096> target{};
    const ssize_t got = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (got < 0) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(got));
}

// Owns the GError that a GLib call stores through a pointer to its member, and frees it on every
// way out of the scope. It starts as null, as GLib requires of an error location.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr) g_error_free(error);
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// The caller gets its own reference to GLib's shared connection and must drop it with
// g_object_unref.
common::Result<GDBusConnection*> system_bus() {
    GErrorText error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (bus == nullptr) return common::fail(fmt::format("no system bus: {}", error.text()));
    return bus;
}

// Takes over parameters, which come straight from g_variant_new and are still floating. Only
// success or failure is passed on; the reply's content is dropped.
common::Result<void> call_resolved(const char* method, GVariant* parameters, std::chrono::milliseconds timeout) {
    auto bus = system_bus();
    if (!bus) {
        // Without a bus nothing consumes the floating parameters, so they're sunk and released
        // here. On the normal path the D-Bus call does that.
        g_variant_unref(g_variant_ref_sink(parameters));
        return std::unexpected(bus.error());
    }
    GErrorText error;
    GVariant* reply = g_dbus_connection_call_sync(*bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                                  "org.freedesktop.resolve1.Manager", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                                  &error.error);
    g_object_unref(*bus);
    if (reply == nullptr) return common::fail(fmt::format("{} failed: {}", method, error.text()));
    g_variant_unref(reply);
    return {};
}

}  // namespace

ResolvConfDnsBackend::ResolvConfDnsBackend(std::shared_ptr<ChangeJournal> journal, std::filesystem::path path,
                                           std::filesystem::path backup_dir)
    : journal_(std::move(journal)), path_(std::move(path)), backup_dir_(std::move(backup_dir)) {}

// The marker and the sentence after it form one line, which resolv.conf treats as a comment since
// it starts with "#". The second line is the only nameserver.
std::string ResolvConfDnsBackend::contents_for(std::string_view server) {
    return fmt::format("{}; the previous file comes back when it stops.\nnameserver {}\n", kMarker, server);
}

// Saves the original, records the change and then replaces the file, in that order. If the last
// step fails the record stays, and a later remove() finds no marker in the file and keeps it. The
// link isn't used, as resolv.conf holds for the whole system.
common::Result<void> ResolvConfDnsBackend::install(const std::string& server, const TunLink&) {
    const auto failed = [](const std::string& why) { return common::fail("failed to install DNS resolver: " + why); };
    auto state = journal_->load();
    if (!state) return failed(state.error().message);
    // With a record present, the file may already be ours. Saving it again would overwrite the
    // real original with our own text, so a repeated install only writes the new contents.
    if (!state->resolv_conf) {
        // First install: keep the original before anything changes.
        ResolvConfChange change{path_.string(), (backup_dir_ / "resolv.conf.backup").string(), true, std::nullopt};
        struct stat info {};
        // lstat looks at the link itself where stat would follow it. A missing file is fine and is
        // noted as such, so that the restore deletes ours; other errors stop the install.
        if (::lstat(path_.c_str(), &info) != 0) {
            if (errno != ENOENT) return failed(errno_text("cannot inspect " + path_.string(), errno));
            change.existed = false;
        } else if (S_ISLNK(info.st_mode)) {
            // For a link its target path is all that has to be kept, and no backup file is made.
            change.symlink_target = read_link(path_);
            if (!change.symlink_target) return failed(errno_text("cannot read link " + path_.string(), errno));
        } else {
            auto original = read_bytes(path_);
            if (!original) return failed(original.error().message);
            if (::mkdir(backup_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
                return failed(errno_text("cannot create " + backup_dir_.string(), errno));
            }
            ::unlink(change.backup.c_str());
            // The backup gets the original's permission bits, and the restore reads them back from
            // it, so the journal needn't hold the mode.
            if (auto saved = write_new_file(change.backup, *original, info.st_mode & 07777); !saved) {
                return failed(saved.error().message);
            }
        }
        // Must succeed before the file is touched: without a record, nothing could later tell
        // where the original went. On failure the backup is deleted, as nothing would refer to it.
        if (auto recorded = journal_->record_resolv_conf(change); !recorded) {
            ::unlink(change.backup.c_str());
            return failed("cannot record the change: " + recorded.error().message);
        }
    }
    if (auto written = replace_file(path_, contents_for(server), 0644); !written) {
        return failed(written.error().message);
    }
    LOG_INFO(kSystemDnsLogTarget, "tunnel DNS installed in {} server={}", path_.string(), server);
    return {};
}

// Puts back one of three things: the link, the saved contents or no file at all. It does so only
// while the current file still starts with our marker.
common::Result<void> restore_resolv_conf(const ResolvConfChange& change) {
    const std::filesystem::path path = change.path;
    auto current = read_bytes(path);
    // A file that can't be read, for instance because it was deleted, doesn't count as ours either
    // and is left alone.
    const bool ours = current && current->starts_with(kMarker);
    if (!ours) {
        LOG_WARN(kSystemDnsLogTarget, "{} was rewritten by another program since TUN mode changed it; keeping it", change.path);
    } else if (change.symlink_target) {
        const std::filesystem::path temp = change.path + ".tarvo-new";
        ::unlink(temp.c_str());
        // The link is made under a temporary name and renamed over the file, so the path doesn't
        // go missing in between.
        if (::symlink(change.symlink_target->c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            return common::fail(errno_text("cannot restore the link " + change.path, err));
        }
    } else if (change.existed) {
        auto original = read_bytes(change.backup);
        if (!original) return std::unexpected(original.error());
        struct stat info {};
        // If the backup can't be inspected, 0644 is used, which lets every user read the file.
        const mode_t mode = ::stat(change.backup.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
        if (auto restored = replace_file(path, *original, mode); !restored) return restored;
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return common::fail(errno_text("cannot remove " + change.path, errno));
    }
    // Also reached when another program's file was kept, since the backup has no further use then.
    // It comes after the error returns above, so a failed restore still has its backup.
    if (change.existed && !change.symlink_target) ::unlink(change.backup.c_str());
    return {};
}

// Having no record counts as success, so this can be called again or without an install. The
// record is cleared only after the restore, which leaves a failed one open to another try.
common::Result<void> ResolvConfDnsBackend::remove(const TunLink&) {
    const auto failed = [](const std::string& why) { return common::fail("failed to remove DNS resolver: " + why); };
    auto state = journal_->load();
    if (!state) return failed(state.error().message);
    if (!state->resolv_conf) return {};
    if (auto restored = restore_resolv_conf(*state->resolv_conf); !restored) return failed(restored.error().message);
    if (auto cleared = journal_->clear_resolv_conf(); !cleared) return failed(cleared.error().message);
    LOG_INFO(kSystemDnsLogTarget, "tunnel DNS removed from {}", state->resolv_conf->path);
    return {};
}

ResolvedDnsBackend::ResolvedDnsBackend(std::shared_ptr<ChangeJournal> journal, std::chrono::milliseconds timeout)
    : journal_(std::move(journal)), timeout_(timeout) {}

// Asks the bus whether the name has an owner, which unlike a call to resolved itself doesn't start
// the service. An error or no reply within 2000 ms counts as not running.
bool ResolvedDnsBackend::running() {
    auto bus = system_bus();
    if (!bus) return false;
    GErrorText error;
    GVariant* reply = g_dbus_connection_call_sync(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.resolve1"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  &error.error);
    g_object_unref(*bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Needs three calls: the server, the domains and the default-route flag. If one fails, the earlier
// ones stay in effect and the journal record stays with them, so remove() can revert the link.
common::Result<void> ResolvedDnsBackend::install(const std::string& server, const TunLink& link) {
    const auto failed = [](const std::string& why) { return common::fail("failed to install DNS resolver: " + why); };
    in_addr address{};
    // Checked before the journal is written, so a bad address leaves no trace. Only IPv4 passes,
    // which fits the fixed AF_INET below.
    if (::inet_pton(AF_INET, server.c_str(), &address) != 1) return failed("not an IPv4 address: " + server);
    if (auto recorded = journal_->record_resolved_link(ResolvedLinkChange{link.name, link.index}); !recorded) {
        return failed("cannot record the change: " + recorded.error().message);
    }
    const auto index = static_cast<gint32>(link.index);
    GVariantBuilder servers;
    g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
    // resolved expects the address as raw bytes in network order, which is how inet_pton left it:
    // 4 elements of 1 byte each.
    g_variant_builder_add(&servers, "(i@ay)", AF_INET,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &address, sizeof address, 1));
    // Passing the builder to g_variant_new ends it, so it needs no cleanup here and can't be used
    // again.
    if (auto done = call_resolved("SetLinkDNS", g_variant_new("(ia(iay))", index, &servers), timeout_); !done) {
        return failed(done.error().message);
    }
    // "~.": every name is routed to this link's server.
    GVariantBuilder domains;
    g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
    g_variant_builder_add(&domains, "(sb)", ".", TRUE);
    if (auto done = call_resolved("SetLinkDomains", g_variant_new("(ia(sb))", index, &domains), timeout_); !done) {
        return failed(done.error().message);
    }
    // Makes this link eligible for lookups that no link's domains claim.
    if (auto done = call_resolved("SetLinkDefaultRoute", g_variant_new("(ib)", index, TRUE), timeout_); !done) {
        return failed(done.error().message);
    }
    LOG_INFO(kSystemDnsLogTarget, "tunnel DNS installed on link {} server={}", link.name, server);
    return {};
}

common::Result<void> revert_resolved_link(unsigned interface_index, std::chrono::milliseconds timeout) {
    return call_resolved("RevertLink", g_variant_new("(i)", static_cast<gint32>(interface_index)), timeout);
}

// Reverts the link and then clears the record, so a failed revert can be repeated. It works on the
// link passed in; the journal only tells whether there is anything to undo.
common::Result<void> ResolvedDnsBackend::remove(const TunLink& link) {
    const auto failed = [](const std::string& why) { return common::fail("failed to remove DNS resolver: " + why); };
    auto state = journal_->load();
    if (!state) return failed(state.error().message);
    if (!state->resolved_link) return {};
    // A link that is gone took its settings with it.
    char name[IF_NAMESIZE] = {};
    // Used only to see whether the index still exists; the name itself isn't needed, but the call
    // demands a buffer for it.
    if (::if_indextoname(link.index, name) != nullptr) {
        if (auto done = revert_resolved_link(link.index, timeout_); !done) return failed(done.error().message);
    }
    if (auto cleared = journal_->clear_resolved_link(); !cleared) return failed(cleared.error().message);
    return {};
}

// The choice is made once, at this call. If resolved starts or stops later, the backend already
// handed out stays the same.
std::shared_ptr<TunDnsBackend> make_default_tun_dns_backend(std::shared_ptr<ChangeJournal> journal) {
    if (ResolvedDnsBackend::running()) return std::make_shared<ResolvedDnsBackend>(std::move(journal));
    return std::make_shared<ResolvConfDnsBackend>(std::move(journal));
}

namespace system_dns {
namespace {

common::Result<void> apply(TunDnsBackend* backend, bool enabled, const TunLink& link) {
    ErrorBuffer error{};
    // The server is passed when switching off too, because the C entry point rejects a null or
    // empty one before it looks at the enabled flag.
    if (helper_apply_tun_dns(backend, enabled ? 1 : 0, kServer, link.index, error.data(),
                             static_cast<std::int64_t>(error.size())) == 0) {
        return {};
    }
    const std::string text = error_buffer_text(error);
    return common::fail(text.empty() ? "DNS resolver update failed" : text);
}

}  // namespace

common::Result<void> set_for_tun(TunDnsBackend* backend, const TunLink& link) { return apply(backend, true, link); }
common::Result<void> restore_for_tun(TunDnsBackend* backend, const TunLink& link) {
    return apply(backend, false, link);
}

}  // namespace system_dns
}  // namespace helper_service::platform

// Returns 0 on success and -1 on failure, with the reason in error_buffer, which a successful call
// leaves untouched. The server is checked before the backend and in both directions, although
// remove() doesn't use it.
extern "C" int helper_apply_tun_dns(helper_service::platform::TunDnsBackend* backend, int enabled, const char* server,
                                    std::uint32_t interface_index, char* error_buffer, std::int64_t error_length) {
    using namespace helper_service::platform;
    if (server == nullptr) {
        copy_error_text("DNS server is null", error_buffer, error_length);
        return -1;
    }
    const std::string trimmed(common::trim_white_space(common::utf8_lossy(server)));
    if (trimmed.empty()) {
        copy_error_text("DNS server is empty", error_buffer, error_length);
        return -1;
    }
    if (backend == nullptr) {
        copy_error_text("no DNS resolver backend available", error_buffer, error_length);
        return -1;
    }
    char name[IF_NAMESIZE] = {};
    // Just the index crosses the C interface, so the name is looked up again here. It is empty if
    // the interface is gone, which still lets remove() go ahead.
    const TunLink link{::if_indextoname(interface_index, name) != nullptr ? name : "", interface_index};
    auto done = enabled != 0 ? backend->install(trimmed, link) : backend->remove(link);
    if (!done) {
        copy_error_text(done.error().message, error_buffer, error_length);
        return -1;
    }
    return 0;
}
