#pragma once
// What the helper runs for its client, behind the one state lock, and the rules that guard
// the client's configuration directory.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop_helper/codec/codec.hpp"

namespace desktop_helper {

struct HelperState {
    std::string config_dir;
    bool routes_installed = false;
    bool dns_installed = false;
    bool system_proxy_enabled = false;

    // Whether an engine or the TUN device exists; while one does the configuration
    // directory can't change.
    bool runtime_present() const { return false; }

    HelperStatus status() const;
};

// The reply of "ping" and "status": success with the state's status.
HelperResponse status_response(const HelperState& state, std::string message);

// The client this process serves (one per process), taken from the socket's credentials
// when it is accepted. Every configuration directory must belong to its uid; before it is
// set no request gets past the directory check.
void set_client_identity(uid_t uid);

// A client's configuration directory, checked before any use: absolute, no ".." component,
// every component reached without following a symlink, existing, a directory, owned by
// `owner`. Answers the path with "." components, doubled and trailing slashes removed. The
// helper never creates it.
common::Result<std::filesystem::path> validate_config_dir(std::string_view path, uid_t owner);

// Whether two directory texts name the same path component by component (a trailing slash,
// doubled slashes and "." components make no difference).
bool same_directory(std::string_view a, std::string_view b);

}  // namespace desktop_helper
