#pragma once
// The tunnel DNS: the machine's DNS queries go to the fake-DNS server 198.18.0.2 inside the
// TUN network while TUN mode runs. With systemd-resolved running, the TUN link gets it as its
// per-link DNS server with the routing domain "~." (over D-Bus); otherwise /etc/resolv.conf is
// replaced, its original kept byte for byte beside the change journal and put back on removal. Every install
// is recorded in the change journal first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "helper_service/platform/change_journal.hpp"

namespace helper_service::platform {

struct TunLink {
    std::string name;
    unsigned index = 0;
};

class TunDnsBackend {
public:
    virtual ~TunDnsBackend() = default;
    // Installing twice replaces the entry; removing when nothing is installed succeeds.
    virtual common::Result<void> install(const std::string& server, const TunLink& link) = 0;
    virtual common::Result<void> remove(const TunLink& link) = 0;
};

class ResolvConfDnsBackend final : public TunDnsBackend {
public:
    ResolvConfDnsBackend(std::shared_ptr<ChangeJournal> journal, std::filesystem::path path = "/etc/resolv.conf",
                         std::filesystem::path backup_dir = kStateDir);

    common::Result<void> install(const std::string& server, const TunLink& link) override;
    common::Result<void> remove(const TunLink& link) override;

    // The file as this backend writes it for `server`.
    static std::string contents_for(std::string_view server);

private:
    std::shared_ptr<ChangeJournal> journal_;
    std::filesystem::path path_;
    std::filesystem::path backup_dir_;
};

// Puts back the file that a recorded change replaced (also used after a crash): the original
// bytes and mode, the original symlink, or no file when there was none. A file that no longer
// holds what we wrote was rewritten by someone else since and is left alone.
common::Result<void> restore_resolv_conf(const ResolvConfChange& change);

class ResolvedDnsBackend final : public TunDnsBackend {
public:
    explicit ResolvedDnsBackend(std::shared_ptr<ChangeJournal> journal,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Whether org.freedesktop.resolve1 has an owner on the system bus.
    static bool running();

    common::Result<void> install(const std::string& server, const TunLink& link) override;
    common::Result<void> remove(const TunLink& link) override;

private:
    std::shared_ptr<ChangeJournal> journal_;
    std::chrono::milliseconds timeout_;
};

// Reverts a link's per-link DNS in systemd-resolved (also used after a crash).
common::Result<void> revert_resolved_link(unsigned interface_index, std::chrono::milliseconds timeout);

// systemd-resolved's backend when it runs, else the resolv.conf backend.
std::shared_ptr<TunDnsBackend> make_default_tun_dns_backend(std::shared_ptr<ChangeJournal> journal);

namespace system_dns {

inline constexpr const char* kServer = "198.18.0.2";

// Through `backend` (the helper's; none fails with "no DNS resolver backend available").
common::Result<void> set_for_tun(TunDnsBackend* backend, const TunLink& link);
common::Result<void> restore_for_tun(TunDnsBackend* backend, const TunLink& link);

}  // namespace system_dns
}  // namespace helper_service::platform

extern "C" {
// 0 on success, -1 with the error's text in the buffer. `interface_index` is the TUN link.
int helper_apply_tun_dns(helper_service::platform::TunDnsBackend* backend, int enabled, const char* server,
                         std::uint32_t interface_index, char* error_buffer, std::int64_t error_length);
}
