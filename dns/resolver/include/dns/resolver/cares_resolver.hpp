#pragma once
// The upstream resolver over c-ares. It holds one channel built for its current
// configuration (servers and preferred interface); a new configuration gets a new channel,
// and lookups still running on the old one are cancelled and tried again on the new one.
//
// Configuration changes are not serialised here: callers make them one at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/resolver/cares_channel.hpp"
#include "dns/resolver/cares_config.hpp"
#include "dns/resolver/resolver.hpp"

namespace dns {

// The engine's upstream servers: `VPN_STACK_DNS_SERVERS` (comma-separated, c-ares server
// syntax) when it is set, else two public resolvers.
std::vector<std::string> engine_default_dns_servers();

using CaresChannelList = std::vector<std::shared_ptr<CaresChannel>>;

// An empty list for an empty server list or a failed build (the failure is logged).
CaresChannelList build_cares_channel(const CaresConfig& config);

class CaresResolver final : public Resolver {
public:
    // A resolver without servers has no channel and fails every lookup.
    CaresResolver();
    explicit CaresResolver(const std::vector<std::string>& servers);
    ~CaresResolver() override;

    runtime::Task<void> resolve(std::string host, std::uint16_t port, ResolveSender results) override;
    runtime::Task<common::IoResult<std::vector<std::uint8_t>>> query_raw(std::vector<std::uint8_t> query) override;

    // Always rebuilds, also for an unchanged list.
    void update_dns_servers(const std::vector<std::string>& servers);
    std::vector<std::string> current_dns_servers() const;
    // Rebuilds only when the trimmed name differs from the current one.
    void set_preferred_interface(const std::optional<std::string>& name);
    // Builds a channel for config and installs both; keeps the current ones when the build
    // fails although config has servers.
    void install_dns_servers(CaresConfig config, std::string_view reason);

    // Raised by one for every applied configuration.
    std::uint64_t generation() const { return generation_.load(); }
    std::optional<std::string> preferred_interface() const;

private:
    std::atomic<std::shared_ptr<const CaresChannelList>> channels_;
    std::atomic<std::shared_ptr<const CaresConfig>> config_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace dns
