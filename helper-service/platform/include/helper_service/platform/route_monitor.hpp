#pragma once
// Watches the kernel's IPv4 routing messages (rtnetlink) while TUN mode has its routes
// installed. When another component adds, replaces or deletes a default route of the main
// table, the handler runs on the monitor thread ("zev-route-monitor"); the helper core's
// handler only tries its state lock (dropping the event when a request holds it), looks the
// upstream up again and re-asserts the split routes. Changes through the TUN device and the
// helper's own /1 routes never reach the handler.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace helper_service::platform {

struct DefaultRouteEvent {
    // RTM_NEWROUTE or RTM_DELROUTE; 0 when the kernel dropped messages (the socket overran),
    // so a change may have been missed.
    int type = 0;
    unsigned interface_index = 0;
    bool operator==(const DefaultRouteEvent&) const = default;
};

// The default-route changes by other components in one netlink datagram: IPv4 routes of the
// main table with a zero-length destination whose output interface is not the TUN's.
// Truncated or malformed messages are skipped.
std::vector<DefaultRouteEvent> default_route_changes(std::span<const std::uint8_t> datagram, unsigned tun_index);

class RouteMonitor {
public:
    using Handler = std::function<void(const DefaultRouteEvent&)>;

    static constexpr const char* kThreadName = "zev-route-monitor";

    // Joins the routing multicast group in the caller's network namespace and starts the
    // thread; the caller logs an error as "route monitor failed to start: {}".
    static common::Result<std::unique_ptr<RouteMonitor>> start(unsigned tun_index, Handler handler);

    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;
    // Stops and joins the thread; it wakes at once (an eventfd), not after a receive time-out.
    ~RouteMonitor();

private:
    RouteMonitor(int socket_fd, int stop_fd, unsigned tun_index, Handler handler);
    void run();

    int socket_fd_;
    int stop_fd_;
    unsigned tun_index_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace helper_service::platform
