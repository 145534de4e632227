#include <net/if.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "helper_service/platform/route_monitor.hpp"
#include "helper_service/platform/tun_device.hpp"
#include "platform_rig.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "testing_support/netns.hpp"
#include "testing_support/temp_dir.hpp"

namespace helper_service::platform {
namespace {

// What the helper core does with an event: only try the state lock, look the upstream up
// again, tell the engines, re-assert the split routes.
struct CoreStandIn {
    std::mutex state_lock;
    TunDevice* device = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DefaultRouteEvent> events;
    std::vector<std::optional<DefaultRoute>> upstreams;

    void on_event(const DefaultRouteEvent& event) {
        std::unique_lock state(state_lock, std::try_to_lock);
        if (!state.owns_lock()) return;
        auto upstream = device->default_route();
        std::optional<DefaultRoute> found = upstream ? *upstream : std::nullopt;
        runtime::set_default_socket_bind_interface(found ? std::optional<std::string_view>(found->interface)
                                                         : std::nullopt);
        (void)device->setup_routes_with_scoped_route(found);
        std::lock_guard lock(mutex);
        events.push_back(event);
        upstreams.push_back(found);
        changed.notify_all();
    }
};

TEST(RouteMonitor, ReassertsRoutesOnAnotherUplinkAndIgnoresOurOwnDevice) {
    if (auto reason = test::skip_reason()) GTEST_SKIP() << *reason;
    testing_support::TempDir scratch;
    auto rig = testing_support::UplinkRig::create();
    ASSERT_TRUE(rig) << rig.error().message;
    auto inside = rig->engine.enter();
    ASSERT_TRUE(inside);
    auto device = TunDevice::open(std::make_shared<ChangeJournal>(scratch.path() / "changes.json"));
    ASSERT_TRUE(device) << device.error().message;
    const std::string tun = (*device)->name();
    auto upstream = (*device)->default_route();
    ASSERT_TRUE(upstream && *upstream);
    ASSERT_TRUE((*device)->setup_routes_with_scoped_route(*upstream));
    runtime::set_default_socket_bind_interface("up-a");

    CoreStandIn core;
    core.device = device->get();
    auto monitor = RouteMonitor::start((*device)->interface_index(),
                                       [&](const DefaultRouteEvent& event) { core.on_event(event); });
    ASSERT_TRUE(monitor) << monitor.error().message;

    // Ignored: a default route through our own device, and a change to our own /1 routes.
    ASSERT_TRUE(rig->engine.run({"ip", "route", "add", "default", "dev", tun, "metric", "10"}));
    ASSERT_TRUE(rig->engine.run({"ip", "route", "del", "0.0.0.0/1", "dev", tun}));
    // Another component moves the default route to the other uplink.
    ASSERT_TRUE(rig->engine.run({"ip", "route", "replace", "default", "via", "198.51.100.2", "dev", "up-b"}));

    {
        std::unique_lock lock(core.mutex);
        ASSERT_TRUE(core.changed.wait_for(lock, std::chrono::seconds(20), [&] { return !core.events.empty(); }));
        // Messages arrive in order: had either of ours counted, it would be first.
        EXPECT_EQ(core.events.front().interface_index, ::if_nametoindex("up-b"));
        EXPECT_EQ(core.upstreams.front(), (DefaultRoute{"up-b", ::if_nametoindex("up-b"), "198.51.100.2"}));
    }
    EXPECT_EQ(*runtime::default_socket_bind_interface(), "up-b");
    auto routes = rig->engine.run({"ip", "-4", "route", "show"});
    ASSERT_TRUE(routes);
    EXPECT_NE(routes->find("0.0.0.0/1 dev " + tun), std::string::npos) << "not re-asserted:\n" << *routes;
    EXPECT_NE(routes->find("128.0.0.0/1 dev " + tun), std::string::npos) << *routes;

    // Stopping wakes the thread at once, with no routing message to wait for.
    monitor->reset();
    runtime::set_default_socket_bind_interface(std::nullopt);
}

}  // namespace
}  // namespace helper_service::platform
