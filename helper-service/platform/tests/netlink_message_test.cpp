/*
 * Builds rtnetlink datagrams byte by byte and checks which of their messages default_route_changes
 * reports as a change of the default route. RouteMessage describes one message, append() encodes
 * it after whatever the buffer already holds, and the tests compare the resulting events. No
 * socket is opened, so the cases need neither privileges nor a real route. The second test also
 * feeds cut and mislabelled input to the parser, which has to stay within the bytes it is given.
 */
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "helper_service/platform/route_monitor.hpp"

namespace helper_service::platform {
namespace {

// The defaults describe a new IPv4 default route in the main table: a destination length of 0
// matches every address. An empty optional means that the attribute is left out of the message,
// which is different from sending it with value 0.
struct RouteMessage {
    std::uint16_t type = RTM_NEWROUTE;
    std::uint8_t family = AF_INET;
    std::uint8_t dst_len = 0;
    std::uint8_t table = RT_TABLE_MAIN;
    // The table field in the route header has only eight bits, so the kernel can also give the
    // table as a 32-bit attribute.
    std::optional<std::uint32_t> table_attribute;
    std::optional<std::uint32_t> oif;
};

// Encodes a netlink header, the route header and the attributes. With only an output interface the
// body is 12 + 8 = 20 bytes, and the 16-byte netlink header brings the message to 36.
void append(std::vector<std::uint8_t>& out, const RouteMessage& m) {
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(rtmsg)));
    rtmsg route{};
    route.rtm_family = m.family;
    route.rtm_dst_len = m.dst_len;
    route.rtm_table = m.table;
    std::memcpy(body.data(), &route, sizeof route);
    // Each attribute is a 4-byte header followed by a 4-byte value. Offsets are used because
    // resize() may move the buffer, and memcpy because its bytes needn't be aligned for these
    // types.
    const auto attribute = [&](std::uint16_t type, std::uint32_t value) {
        rtattr header{static_cast<unsigned short>(RTA_LENGTH(sizeof value)), type};
        const std::size_t at = body.size();
        body.resize(at + RTA_SPACE(sizeof value));
        std::memcpy(body.data() + at, &header, sizeof header);
        std::memcpy(body.data() + at + RTA_LENGTH(0), &value, sizeof value);
    };
    if (m.table_attribute) attribute(RTA_TABLE, *m.table_attribute);
    if (m.oif) attribute(RTA_OIF, *m.oif);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    header.nlmsg_type = m.type;
    // The new message starts at the old end of the buffer. Padding its size to the netlink
    // alignment puts the next one where a reader looks for it.
    const std::size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(out.data() + at, &header, sizeof header);
    std::memcpy(out.data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

constexpr unsigned kTun = 9;

TEST(DefaultRouteChanges, OnlyDefaultRoutesOfOthersInTheMainTableCount) {
    struct Case {
        const char* name;
        RouteMessage message;
        bool counts;
    };
    // When both are present the table attribute wins over the header field: main in the header
    // with 100 in the attribute doesn't count, while an unspecified header with main in the
    // attribute does.
    const std::vector<Case> cases = {
        {"new default on an uplink", {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 3u}, true},
        {"deleted default", {RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 3u}, true},
        {"table in its attribute", {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_UNSPEC, RT_TABLE_MAIN, 3u}, true},
        {"our own /1 split route", {RTM_NEWROUTE, AF_INET, 1, RT_TABLE_MAIN, std::nullopt, kTun}, false},
        {"a default through our TUN", {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, kTun}, false},
        {"another table", {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, 100u, 3u}, false},
        {"the local table", {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_LOCAL, std::nullopt, 3u}, false},
        {"IPv6", {RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN, std::nullopt, 3u}, false},
        {"a route query", {RTM_GETROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 3u}, false},
        {"a link message", {RTM_NEWLINK, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 3u}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> datagram;
        append(datagram, c.message);
        const auto events = default_route_changes(datagram, kTun);
        EXPECT_EQ(events.size(), c.counts ? 1u : 0u) << c.name;
        // EXPECT_EQ doesn't stop the test, so the emptiness check keeps events[0] from being read
        // after a miss.
        if (c.counts && !events.empty()) {
            EXPECT_EQ(events[0], (DefaultRouteEvent{c.message.type, 3u})) << c.name;
        }
    }
}

TEST(DefaultRouteChanges, SeveralMessagesAndTruncatedInput) {
    std::vector<std::uint8_t> datagram;
    append(datagram, {RTM_NEWROUTE, AF_INET, 1, RT_TABLE_MAIN, std::nullopt, kTun});
    append(datagram, {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 4u});
    append(datagram, {RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 5u});
    // The split route is dropped and the other two keep their order, so a skipped message must not
    // end the walk.
    EXPECT_EQ(default_route_changes(datagram, kTun),
              (std::vector<DefaultRouteEvent>{{RTM_NEWROUTE, 4u}, {RTM_DELROUTE, 5u}}));
    // Every cut of the datagram is read without going past its end.
    for (std::size_t cut = 0; cut < datagram.size(); ++cut) {
        (void)default_route_changes(std::span(datagram.data(), cut), kTun);
    }
    // A header whose length claims more than there is ends the walk.
    std::vector<std::uint8_t> lying;
    append(lying, {RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, std::nullopt, 4u});
    // This overwrites a byte of the length field, the first one in the header. On a little-endian
    // machine 36 becomes 255, far more than the 36 bytes present.
    lying[0] = 0xFF;
    EXPECT_TRUE(default_route_changes(lying, kTun).empty());
}

}  // namespace
}  // namespace helper_service::platform
