#pragma once
// The desktop's system proxy: pointed at the helper's local HTTP proxy (127.0.0.1:1289) with
// the user's no-proxy entries as exceptions, or given back. The backend of a GNOME-family
// desktop writes the user's `org.gnome.system.proxy` settings by running gsettings as that
// user (an argument vector with GVariant-quoted values, never a shell); tests use the
// recording fake. Before the first change every key's previous value is recorded in the
// change journal; switching off (and recovery) writes those values back, so a user's own
// automatic or manual proxy and exceptions survive.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "helper_service/platform/change_journal.hpp"

namespace helper_service::platform {

class SystemProxyBackend {
public:
    virtual ~SystemProxyBackend() = default;
    // Enabled: HTTP and HTTPS proxy host:port with the exceptions. Disabled: what was there
    // before comes back (nothing happens when nothing was changed).
    virtual common::Result<void> apply(bool enabled, const std::string& host, std::uint16_t port,
                                       const std::vector<std::string>& exceptions) = 0;
};

// GVariant text of a string and of a string array, quoted so that any text (quotes,
// backslashes, newlines) reads back as itself, and printed as gsettings prints a key:
// "'it\\'s'", "['a', 'b']", "@as []".
std::string gvariant_string(std::string_view text);
std::string gvariant_string_array(const std::vector<std::string>& items);

// While on, "ignore-hosts" holds "localhost", "127.0.0.0/8" and "::1" first, then the given
// exceptions not already there, in their order.
class GnomeProxyBackend final : public SystemProxyBackend {
public:
    static constexpr const char* kGsettings = "/usr/bin/gsettings";

    // The desktop user's ids and session environment (home from the password database, the
    // session bus at /run/user/<uid>/bus).
    static common::Result<GsettingsTarget> target_for_user(uid_t uid);

    GnomeProxyBackend(GsettingsTarget target, std::shared_ptr<ChangeJournal> journal,
                      std::string gsettings = kGsettings,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    common::Result<void> apply(bool enabled, const std::string& host, std::uint16_t port,
                               const std::vector<std::string>& exceptions) override;

    // `gsettings get <schema> <key>` as the target user, for checks.
    common::Result<std::string> get(std::string_view schema, std::string_view key) const;

    // Puts back the recorded previous values of the keys that still hold what the helper
    // wrote (a key changed since by someone else is theirs and stays), then clears the
    // journal's entry.
    common::Result<void> restore(const ProxyChange& change);

private:
    common::Result<std::string> schema_default(std::string_view schema, std::string_view key) const;
    common::Result<std::string> gsettings(std::vector<std::string> args) const;

    GsettingsTarget target_;
    std::shared_ptr<ChangeJournal> journal_;
    std::string program_;
    std::chrono::milliseconds timeout_;
};

struct RecordedProxyCall {
    bool enabled = false;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> exceptions;
    bool operator==(const RecordedProxyCall&) const = default;
};

// Records every call; answers `failure` as the error when set.
class RecordingProxyBackend final : public SystemProxyBackend {
public:
    common::Result<void> apply(bool enabled, const std::string& host, std::uint16_t port,
                               const std::vector<std::string>& exceptions) override;
    std::vector<RecordedProxyCall> calls() const;
    void fail_with(std::optional<std::string> failure);

private:
    mutable std::mutex mutex_;
    std::vector<RecordedProxyCall> calls_;
    std::optional<std::string> failure_;
};

// Writes `text` into a caller's error buffer: at most length-1 bytes (cut by bytes) and a NUL;
// nothing when the buffer is null or the length below 1.
void copy_error_text(std::string_view text, char* buffer, std::int64_t length);

// A caller's side of such a buffer, and the message read back out of it: up to the first NUL,
// invalid UTF-8 replaced, white space trimmed.
using ErrorBuffer = std::array<char, 1024>;
std::string error_buffer_text(const ErrorBuffer& buffer);

namespace system_proxy {

inline constexpr const char* kHost = "127.0.0.1";
inline constexpr std::uint16_t kPort = 1289;

// Through `backend` (the helper's; none fails with "no proxy settings backend available").
// On: the exceptions trimmed, empty ones and ones holding a NUL left out, in order. Off: the
// exceptions are ignored.
common::Result<void> set_enabled(SystemProxyBackend* backend, bool enabled, const std::vector<std::string>& exceptions);

}  // namespace system_proxy
}  // namespace helper_service::platform

extern "C" {
// 0 on success, -1 with the error's text in the buffer. `backend` may be null.
int helper_apply_system_proxy(helper_service::platform::SystemProxyBackend* backend, int enabled, const char* host, std::uint16_t port, const char* const* exceptions,
                              std::int64_t count, char* error_buffer, std::int64_t error_length);
}
