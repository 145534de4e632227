/*
 * Holds the resolver's configuration and its channels as shared snapshots that are replaced whole,
 * so a lookup keeps the list it loaded while a change goes on. A change of servers or interface
 * first builds a new channel, then publishes it, raises the generation and cancels the old one.
 */
#include "dns/resolver/cares_resolver.hpp"

#include <cstdlib>
#include <sstream>

#include "common/log.hpp"
#include "log_targets.hpp"

namespace dns {

std::vector<std::string> engine_default_dns_servers() {
    const char* overridden = std::getenv("VPN_STACK_DNS_SERVERS");
    // Only an unset variable gives the defaults; one that is set but blank gives an empty list.
    // Blank entries are dropped, so "a, ,b" yields two servers.
    if (overridden == nullptr) return {"1.1.1.1", "8.8.8.8"};
    std::vector<std::string> servers;
    std::istringstream list(overridden);
    for (std::string entry; std::getline(list, entry, ',');) servers.push_back(entry);
    return normalize_dns_servers(servers);
}

// Gives one channel for all servers, or an empty list when there are no servers or the channel
// cannot be opened.
CaresChannelList build_cares_channel(const CaresConfig& config) {
    if (config.servers.empty()) return {};
    auto channel = CaresChannel::open(config);
    if (!channel) {
        LOG_WARN(kLogTarget, "failed to init c-ares channel for servers {} on interface {}: {}", debug_list(config.servers),
                 debug_optional_text(normalize_interface_name(config.preferred_interface)), channel.error().to_string());
        return {};
    }
    return {std::move(*channel)};
}

CaresResolver::CaresResolver() : CaresResolver(std::vector<std::string>{}) {}

CaresResolver::CaresResolver(const std::vector<std::string>& servers) {
    auto config = std::make_shared<const CaresConfig>(CaresConfig{normalize_dns_servers(servers), std::nullopt});
    // A failed build leaves an empty list, and lookups then report NotConnected until a later
    // update succeeds.
    channels_.store(std::make_shared<const CaresChannelList>(build_cares_channel(*config)));
    config_.store(std::move(config));
}

CaresResolver::~CaresResolver() = default;

void CaresResolver::update_dns_servers(const std::vector<std::string>& servers) {
    install_dns_servers(CaresConfig{normalize_dns_servers(servers), config_.load()->preferred_interface},
                        "DNS server update");
}

std::vector<std::string> CaresResolver::current_dns_servers() const { return config_.load()->servers; }

std::optional<std::string> CaresResolver::preferred_interface() const { return config_.load()->preferred_interface; }

void CaresResolver::set_preferred_interface(const std::optional<std::string>& name) {
    auto current = config_.load();
    auto wanted = normalize_interface_name(name);
    // Compared after trimming, so " eth0 " equals "eth0" and running lookups are not cancelled for
    // nothing.
    if (wanted == current->preferred_interface) return;
    LOG_INFO(kHelperLogTarget, "c-ares preferred interface changed old={} new={}",
             debug_optional_text(current->preferred_interface), debug_optional_text(wanted));
    install_dns_servers(CaresConfig{current->servers, std::move(wanted)}, "DNS interface update");
}

void CaresResolver::install_dns_servers(CaresConfig config, std::string_view reason) {
    auto built = std::make_shared<const CaresChannelList>(build_cares_channel(config));
    // An empty list is a failure only if servers were given; then the old configuration and
    // channel stay in use. Without servers it is the wanted result and is installed.
    if (built->empty() && !config.servers.empty()) {
        LOG_WARN(kLogTarget, "ignored {} because no c-ares channels could be initialized", reason);
        return;
    }
    config_.store(std::make_shared<const CaresConfig>(std::move(config)));
    auto replaced = channels_.exchange(std::move(built));
    // Raised before the cancel below: a cancelled lookup compares this number to decide whether to
    // retry, and would otherwise report the cancellation as its error.
    generation_.fetch_add(1);
    // Lookups still running on the old channel end now and retry on the new one; the old
    // channel is destroyed when the last of them lets go.
    for (const auto& channel : *replaced) channel->cancel();
}

}  // namespace dns
