#pragma once
// Named network namespaces for tests: each test process gets its own names
// ("tarvo-<pid>-<label>"), namespaces are joined by veth pairs with documentation-range
// addresses, and every namespace is deleted when its handle goes (after a failure too).
// Namespaces left behind by a test process that died are deleted before a new one is made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace testing_support {

// Why namespaces can't be made here (not root, no `ip`), or none when they can.
std::optional<std::string> netns_unavailable_reason();

// While alive, the calling thread lives in another network namespace: sockets it creates
// belong there. The thread returns to its previous namespace when the guard goes.
class NetnsEntry {
public:
    NetnsEntry(NetnsEntry&& other) noexcept;
    NetnsEntry& operator=(NetnsEntry&&) = delete;
    NetnsEntry(const NetnsEntry&) = delete;
    ~NetnsEntry();

private:
    friend class NetNamespace;
    explicit NetnsEntry(int previous) : previous_(previous) {}
    int previous_ = -1;
};

class NetNamespace {
public:
    // A new namespace with its loopback up.
    static common::Result<NetNamespace> create(std::string_view label);

    NetNamespace(NetNamespace&& other) noexcept;
    NetNamespace& operator=(NetNamespace&&) = delete;
    NetNamespace(const NetNamespace&) = delete;
    ~NetNamespace();

    const std::string& name() const noexcept { return name_; }

    // Runs a command inside the namespace; a non-zero exit is an error carrying its output.
    common::Result<std::string> run(const std::vector<std::string>& argv) const;
    // Moves the calling thread into the namespace.
    common::Result<NetnsEntry> enter() const;
    // A counter of /sys/class/net/<interface>/statistics ("tx_packets", "rx_bytes", ...).
    common::Result<std::uint64_t> interface_counter(std::string_view interface, std::string_view counter) const;

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// One end of a veth pair: its namespace, interface name and address with prefix length
// ("192.0.2.1/24").
struct VethEnd {
    const NetNamespace* netns;
    std::string interface;
    std::string address;
};

// Creates the pair with each end inside its namespace, addressed and up.
common::Result<void> add_veth_pair(const VethEnd& a, const VethEnd& b);

// An "engine" namespace with two uplinks into a "server" namespace:
//   engine up-a 192.0.2.1/24     <->  server dn-a 192.0.2.2/24
//   engine up-b 198.51.100.1/24  <->  server dn-b 198.51.100.2/24
// The engine's default route goes through up-a (metric 100), a second one through up-b
// (metric 200), so that a socket bound to up-b still finds a route. The server answers on
// 203.0.113.1/32 (its loopback). IPv6 is off in both, so no background traffic moves the
// interface counters.
struct UplinkRig {
    NetNamespace engine;
    NetNamespace server;

    static constexpr const char* kTarget = "203.0.113.1";

    static common::Result<UplinkRig> create();
};

}  // namespace testing_support
