/*
 * Points the GNOME proxy settings at a given host and port by running gsettings as the desktop
 * user, and later puts the earlier values back. A request goes through set_enabled(), which tidies
 * the exception list, then through the C entry point and on to the backend's apply(). Before it
 * writes a key, the backend stores the old and the new value of all of them in the change journal,
 * and restore() works from such a record. Values are kept as the text gsettings prints, so they're
 * compared as plain strings. A second backend just records its calls and can be told to fail.
 */
#include "helper_service/platform/system_proxy.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <glib.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "helper_service/platform/program.hpp"
#include "log_targets.hpp"

namespace helper_service::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// With type annotations where GLib needs them ("@as []"), exactly as gsettings prints a key.
std::string print_variant(GVariant* value) {
    // g_variant_new_string and g_variant_new_strv return a floating reference. Sinking it makes
    // this function the owner, so the unref below frees the value and the caller must not use it
    // afterwards.
    g_variant_ref_sink(value);
    gchar* text = g_variant_print(value, TRUE);
    std::string out(text);
    g_free(text);
    g_variant_unref(value);
    return out;
}

// GVariant strings must be UTF-8; bad bytes become U+FFFD rather than failing the whole list.
std::string valid_utf8(std::string_view text) { return common::utf8_lossy(text); }

// GNOME sends every host that "ignore-hosts" does not name to the proxy, loopback included:
// its default list names loopback, and ours replaces that list. With a proxy as the final
// rule's exit, local services would leave the machine.
std::vector<std::string> with_loopback(const std::vector<std::string>& exceptions) {
    std::vector<std::string> out = {"localhost", "127.0.0.0/8", "::1"};
    for (const auto& entry : exceptions) {
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
    }
    return out;
}

}  // namespace

// The result carries its own quotes: manual becomes 'manual'. restore() compares this text with
// what gsettings get prints, so an unquoted value would look like someone else's change.
std::string gvariant_string(std::string_view text) {
    const std::string valid = valid_utf8(text);
    return print_variant(g_variant_new_string(valid.c_str()));
}

std::string gvariant_string_array(const std::vector<std::string>& items) {
    std::vector<std::string> valid;
    valid.reserve(items.size());
    for (const auto& item : items) valid.push_back(valid_utf8(item));
    // These point into the strings of valid, so that vector must be complete before they're taken
    // and must outlive the call. The length goes along with them, so no closing null pointer is
    // needed.
    std::vector<const gchar*> pointers;
    for (const auto& item : valid) pointers.push_back(item.c_str());
    return print_variant(g_variant_new_strv(pointers.data(), static_cast<gssize>(pointers.size())));
}

// Builds the identity and environment gsettings needs to reach a user's session from outside it.
// For uid 1000 the runtime directory is /run/user/1000 and the bus is the socket "bus" inside it;
// neither path is checked to exist here.
common::Result<GsettingsTarget> GnomeProxyBackend::target_for_user(uid_t uid) {
    // The strings that entry points to live in this buffer, so it has to stay in scope until the
    // environment is filled.
    std::array<char, 16384> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when there is no such user, so both have to be
    // tested.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return common::fail(fmt::format("no user with id {}", uid));
    }
    const std::string runtime_dir = fmt::format("/run/user/{}", uid);
    GsettingsTarget target;
    target.uid = uid;
    target.gid = found->pw_gid;
    target.env = {{"HOME", found->pw_dir},
                  {"USER", found->pw_name},
                  {"LOGNAME", found->pw_name},
                  {"PATH", "/usr/bin:/bin"},
                  {"XDG_RUNTIME_DIR", runtime_dir},
                  {"DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}/bus", runtime_dir)}};
    return target;
}

GnomeProxyBackend::GnomeProxyBackend(GsettingsTarget target, std::shared_ptr<ChangeJournal> journal,
                                     std::string gsettings, std::chrono::milliseconds timeout)
    : target_(std::move(target)), journal_(std::move(journal)), program_(std::move(gsettings)), timeout_(timeout) {}

common::Result<std::string> GnomeProxyBackend::gsettings(std::vector<std::string> args) const {
    return run_program(ProgramRun{program_, std::move(args), target_.env, target_.uid, target_.gid, timeout_});
}

common::Result<std::string> GnomeProxyBackend::get(std::string_view schema, std::string_view key) const {
    return gsettings({"get", std::string(schema), std::string(key)});
}

common::Result<std::string> GnomeProxyBackend::schema_default(std::string_view schema, std::string_view key) const {
    // gsettings over an empty in-memory store prints the schema's own default.
    ProgramRun run{program_, {"get", std::string(schema), std::string(key)}, {}, target_.uid, target_.gid, timeout_};
    // A GSETTINGS_BACKEND from the target's environment is left out, so the name occurs once and
    // no other value competes with the one added below.
    for (const auto& [name, value] : target_.env) {
        if (name != "GSETTINGS_BACKEND") run.env.emplace_back(name, value);
    }
    run.env.emplace_back("GSETTINGS_BACKEND", "memory");
    return run_program(run);
}

// Goes through the record in its order, so mode comes back first. The first failure ends the loop
// with the journal untouched, and a later call can try again; keys already put back usually no
// longer hold our value and are skipped then.
common::Result<void> GnomeProxyBackend::restore(const ProxyChange& change) {
    const auto failed = [](const common::Error& error) {
        return common::fail(fmt::format("failed to restore proxy configuration for {}: {}", kSchema, error.message));
    };
    for (const auto& setting : change.settings) {
        auto current = get(setting.schema, setting.key);
        if (!current) return failed(current.error());
        // Changed by someone else since: theirs now, and kept.
        if (*current != setting.ours) {
            LOG_INFO(kSystemProxyLogTarget, "keeping {} {}: changed since the helper set it", setting.schema, setting.key);
            continue;
        }
        // A key that had its default is reset rather than set to the same text, so no stored value
        // is left behind for it.
        auto put = setting.previous_is_default ? gsettings({"reset", setting.schema, setting.key})
                                               : gsettings({"set", setting.schema, setting.key, setting.previous});
        if (!put) return failed(put.error());
    }
    // The record goes only after every key has been handled. Cleared earlier, a failure would
    // leave nothing to retry from.
    if (auto cleared = journal_->clear_system_proxy(); !cleared) return std::unexpected(cleared.error());
    LOG_INFO(kSystemProxyLogTarget, "system proxy settings restored");
    return {};
}

// Switching off works from the journal and ignores host, port and exceptions. Switching on takes
// three steps: find out what to put back, record it, then write the keys.
common::Result<void> GnomeProxyBackend::apply(bool enabled, const std::string& host, std::uint16_t port,
                                              const std::vector<std::string>& exceptions) {
    const auto failed = [](const common::Error& error) {
        return common::fail(fmt::format("failed to update proxy configuration for {}: {}", kSchema, error.message));
    };
    auto recorded = journal_->load();
    if (!recorded) return std::unexpected(recorded.error());
    if (!enabled) {
        // Nothing of ours in effect: nothing to put back.
        if (!recorded->system_proxy) return {};
        return restore(*recorded->system_proxy);
    }
    // The port keys hold an int32, which prints as bare digits, so 8080 needs neither quotes nor a
    // type annotation to match gsettings' output.
    const std::string port_text = std::to_string(port);
    const std::vector<std::string> ignored = with_loopback(exceptions);
    const std::string http = std::string(kSchema) + ".http";
    const std::string https = std::string(kSchema) + ".https";
    // The mode goes first when restoring and last when switching on, so the proxy takes
    // effect only with every other key in place, and stops pointing here first.
    std::vector<ProxySetting> settings = {
        {kSchema, "mode", "", false, gvariant_string("manual")},
        {http, "host", "", false, gvariant_string(host)},
        {http, "port", "", false, port_text},
        {https, "host", "", false, gvariant_string(host)},
        {https, "port", "", false, port_text},
        {kSchema, "ignore-hosts", "", false, gvariant_string_array(ignored)},
    };
    if (recorded->system_proxy) {
        // On again: what was there before the first switch-on is what comes back.
        for (auto& setting : settings) {
            // Reading the keys now would return our own values, and a later restore would then
            // leave the proxy on. The earlier record's previous value is carried over instead,
            // matched by schema and key.
            for (const auto& earlier : recorded->system_proxy->settings) {
                if (earlier.schema == setting.schema && earlier.key == setting.key) {
                    setting.previous = earlier.previous;
                    setting.previous_is_default = earlier.previous_is_default;
                }
            }
        }
    } else {
        for (auto& setting : settings) {
            auto previous = get(setting.schema, setting.key);
            if (!previous) return failed(previous.error());
            auto fallback = schema_default(setting.schema, setting.key);
            if (!fallback) return failed(fallback.error());
            setting.previous = *previous;
            // Both sides were printed by gsettings, so comparing text is enough: 'none' against
            // 'none' marks the key for a reset on restore.
            setting.previous_is_default = *previous == *fallback;
        }
    }
    // Recorded before the first write, so a helper that dies half-way still leaves behind what is
    // needed to undo the change.
    if (auto noted = journal_->record_system_proxy(ProxyChange{target_, settings}); !noted) {
        return common::fail(fmt::format("cannot record the system proxy change: {}", noted.error().message));
    }
    // Walks the list backwards: i runs from 5 to 0, so ignore-hosts is written first and mode
    // last. The condition compares before it decrements, so the unsigned index never wraps inside
    // the body.
    for (std::size_t i = settings.size(); i-- > 0;) {
        const auto& setting = settings[i];
        if (auto done = gsettings({"set", setting.schema, setting.key, setting.ours}); !done) {
            // Whatever was written goes back now; the journal keeps it if that fails too.
            if (auto undone = restore(ProxyChange{target_, settings}); !undone) {
                LOG_WARN(kSystemProxyLogTarget, "{}", undone.error().message);
            }
            return failed(done.error());
        }
    }
    // The logged count includes the loopback entries, so it is 3 when the caller gave no
    // exceptions.
    LOG_INFO(kSystemProxyLogTarget, "system proxy enabled host={} port={} exceptions={}", host, port, ignored.size());
    return {};
}

// Notes the call before deciding its outcome, so calls that are told to fail show up in calls()
// too.
common::Result<void> RecordingProxyBackend::apply(bool enabled, const std::string& host, std::uint16_t port,
                                                  const std::vector<std::string>& exceptions) {
    std::lock_guard lock(mutex_);
    calls_.push_back(RecordedProxyCall{enabled, host, port, exceptions});
    if (failure_) return common::fail(*failure_);
    return {};
}

std::vector<RecordedProxyCall> RecordingProxyBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The failure applies to each later apply() until an empty optional replaces it.
void RecordingProxyBackend::fail_with(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

// Copies at most length - 1 bytes so the terminator fits: with length 8, a 20-byte message keeps
// its first 7 bytes. The cut goes by bytes and can split a UTF-8 character, which
// error_buffer_text() replaces when it reads the buffer.
void copy_error_text(std::string_view text, char* buffer, std::int64_t length) {
    if (buffer == nullptr || length < 1) return;
    const std::size_t n = std::min(static_cast<std::size_t>(length - 1), text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// strnlen stops at the end of the array if there is no terminator. A buffer nobody wrote to gives
// an empty string, for which the callers put in a general message.
std::string error_buffer_text(const ErrorBuffer& buffer) {
    return std::string(common::trim_white_space(
        common::utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())))));
}

namespace system_proxy {

common::Result<void> set_enabled(SystemProxyBackend* backend, bool enabled, const std::vector<std::string>& exceptions) {
    std::vector<std::string> kept;
    if (enabled) {
        for (const auto& entry : exceptions) {
            const auto trimmed = common::trim_white_space(entry);
            // An entry with a NUL inside would reach the C interface cut off at that byte and so
            // exempt a different host.
            if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) continue;
            kept.emplace_back(trimmed);
        }
    }
    // Filled only once kept is complete, because growing that vector can move its strings and
    // leave earlier pointers dangling.
    std::vector<const char*> pointers;
    for (const auto& entry : kept) pointers.push_back(entry.c_str());
    ErrorBuffer error{};
    const int result = helper_apply_system_proxy(backend, enabled ? 1 : 0, kHost, kPort,
                                                 pointers.empty() ? nullptr : pointers.data(),
                                                 static_cast<std::int64_t>(pointers.size()), error.data(),
                                                 static_cast<std::int64_t>(error.size()));
    if (result == 0) return {};
    const std::string text = error_buffer_text(error);
    return common::fail(text.empty() ? "system proxy settings update failed" : text);
}

}  // namespace system_proxy
}  // namespace helper_service::platform

// Returns 0 on success and -1 on failure, with the reason in error_buffer. A successful call
// leaves the buffer alone, so a caller who reads it regardless must clear it first. The host must
// be non-null even when switching off.
extern "C" int helper_apply_system_proxy(helper_service::platform::SystemProxyBackend* backend, int enabled,
                                         const char* host, std::uint16_t port,
                                         const char* const* exceptions, std::int64_t count, char* error_buffer,
                                         std::int64_t error_length) {
    using namespace helper_service::platform;
    if (host == nullptr) {
        copy_error_text("proxy host is null", error_buffer, error_length);
        return -1;
    }
    std::vector<std::string> list;
    // A null array or a count below 1 means no exceptions, and null entries inside the array are
    // skipped.
    if (exceptions != nullptr && count >= 1) {
        for (std::int64_t i = 0; i < count; ++i) {
            if (exceptions[i] != nullptr) list.push_back(common::utf8_lossy(exceptions[i]));
        }
    }
    if (backend == nullptr) {
        copy_error_text("no proxy settings backend available", error_buffer, error_length);
        return -1;
    }
    auto applied = backend->apply(enabled != 0, common::utf8_lossy(host), port, list);
    if (!applied) {
        copy_error_text(applied.error().message, error_buffer, error_length);
        return -1;
    }
    return 0;
}
