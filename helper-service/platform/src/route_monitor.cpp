/*
 * Watches the kernel's IPv4 route notifications on a thread of its own and calls a handler for
 * default-route changes outside the TUN interface. start binds the socket and launches run, which
 * polls it together with an eventfd. The destructor writes to that eventfd to end the thread,
 * joins it and then closes both. default_route_changes does the decoding and keeps no state
 * between datagrams.
 */
#include "helper_service/platform/route_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "log_targets.hpp"

namespace helper_service::platform {
namespace {

constexpr std::size_t kReceiveBuffer = 16384;

}  // namespace

// One datagram may hold several netlink messages, so this walks them by their length fields and
// keeps the added and deleted default routes of the main table. The structs are copied out with
// memcpy because the bytes need not be aligned for them.
std::vector<DefaultRouteEvent> default_route_changes(std::span<const std::uint8_t> datagram, unsigned tun_index) {
    std::vector<DefaultRouteEvent> events;
    std::size_t offset = 0;
    while (datagram.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + offset, sizeof header);
        // A length of 0 would never move offset forward, and one beyond the remaining bytes would
        // reach past the datagram. Either ends the walk and keeps the events found so far.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
        const std::span<const std::uint8_t> message = datagram.subspan(offset, header.nlmsg_len);
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_type != RTM_NEWROUTE && header.nlmsg_type != RTM_DELROUTE) continue;
        if (message.size() < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        rtmsg route;
        std::memcpy(&route, message.data() + NLMSG_HDRLEN, sizeof route);
        if (route.rtm_family != AF_INET || route.rtm_dst_len != 0) continue;
        // rtm_table is a single byte, so a larger table number arrives in RTA_TABLE, which then
        // takes its place.
        std::uint32_t table = route.rtm_table;
        std::uint32_t oif = 0;
        std::size_t at = NLMSG_LENGTH(sizeof(rtmsg));
        while (message.size() - at >= sizeof(rtattr)) {
            rtattr attribute;
            std::memcpy(&attribute, message.data() + at, sizeof attribute);
            if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > message.size() - at) break;
            const std::size_t payload = attribute.rta_len - RTA_LENGTH(0);
            if ((attribute.rta_type == RTA_TABLE || attribute.rta_type == RTA_OIF) && payload >= sizeof(std::uint32_t)) {
                std::uint32_t value;
                std::memcpy(&value, message.data() + at + RTA_LENGTH(0), sizeof value);
                (attribute.rta_type == RTA_TABLE ? table : oif) = value;
            }
            at += RTA_ALIGN(attribute.rta_len);
        }
        if (table != RT_TABLE_MAIN) continue;
        // A route without RTA_OIF, such as one with several next hops, leaves oif at 0 and is
        // still reported.
        if (oif != 0 && oif == tun_index) continue;
        events.push_back(DefaultRouteEvent{header.nlmsg_type, oif});
    }
    return events;
}

common::Result<std::unique_ptr<RouteMonitor>> RouteMonitor::start(unsigned tun_index, Handler handler) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return common::fail(std::strerror(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Binding with this group subscribes the socket, so changes queue in it even before the thread
    // runs.
    local.nl_groups = RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int err = errno;
        ::close(fd);
        return common::fail(std::strerror(err));
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        const int err = errno;
        ::close(fd);
        return common::fail(std::strerror(err));
    }
    // From here the monitor owns both descriptors: if the thread can't start, its destructor
    // closes them and finds nothing to join.
    std::unique_ptr<RouteMonitor> monitor(new RouteMonitor(fd, stop, tun_index, std::move(handler)));
    try {
        monitor->thread_ = std::thread([raw = monitor.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return common::fail(error.what());
    }
    return monitor;
}

RouteMonitor::RouteMonitor(int socket_fd, int stop_fd, unsigned tun_index, Handler handler)
    : socket_fd_(socket_fd), stop_fd_(stop_fd), tun_index_(tun_index), handler_(std::move(handler)) {}

// The handler runs on the thread joined here, so it must not destroy the monitor. The descriptors
// are closed only after the join, since run uses them until then.
RouteMonitor::~RouteMonitor() {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
    ::close(socket_fd_);
    ::close(stop_fd_);
}

void RouteMonitor::run() {
    // Linux allows 15 characters plus a terminator and refuses a longer name outright.
    pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    std::array<pollfd, 2> fds{pollfd{socket_fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (true) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            LOG_WARN(kRouteMonitorLogTarget, "route monitor read failed, exiting watcher thread: {}", std::strerror(errno));
            return;
        }
        // Stop is checked first, so waiting route messages don't delay the shutdown.
        if (fds[1].revents != 0) return;
        const ssize_t got = ::recv(socket_fd_, buffer.data(), buffer.size(), 0);
        std::vector<DefaultRouteEvent> events;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOBUFS) {
                LOG_WARN(kRouteMonitorLogTarget, "route monitor read failed, exiting watcher thread: {}", std::strerror(errno));
                return;
            }
            // The kernel dropped messages for us: a default-route change may be among them.
            events.push_back(DefaultRouteEvent{0, 0});
        } else {
            events = default_route_changes(std::span(buffer.data(), static_cast<std::size_t>(got)), tun_index_);
        }
        // The event that stands for lost messages passes through here too, so a handler must
        // accept type 0 with index 0, which names no route.
        for (const auto& event : events) {
            LOG_WARN(kRouteMonitorLogTarget, "netlink default route mutated by another component type={} new_if_index={} our_tun_index={}",
                     event.type, event.interface_index, tun_index_);
            handler_(event);
        }
    }
}

}  // namespace helper_service::platform
