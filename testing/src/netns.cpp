/*
 * Builds and removes named network namespaces by running the `ip` tool, and moves single threads
 * into them with `setns`. A namespace handle owns its name and deletes it on destruction; an entry
 * guard owns a descriptor of the thread's previous namespace and goes back to it. Creating a
 * namespace first clears those of dead processes, recognised by the pid in the name. The uplink
 * rig puts these pieces together into two namespaces with two links.
 */
#include "testing_support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "testing_support/process.hpp"

namespace testing_support {
namespace {

constexpr std::string_view kPrefix = "tarvo-";
// Where `ip netns` keeps a file for each named namespace; it is listed to find stale ones and
// opened to join one.
constexpr const char* kNetnsDir = "/var/run/netns";

// Turns a non-zero exit into an error, where `run_command` reports it as a result. The message
// repeats the command, as in "ip link set lo up failed (1): " and the output.
common::Result<std::string> run_checked(const std::vector<std::string>& argv, std::optional<std::string> netns) {
    auto result = run_command(argv, std::move(netns));
    if (!result) {
        return std::unexpected(result.error());
    }
    if (result->exit_code != 0) {
        std::string line;
        for (const auto& arg : argv) line += arg + " ";
        return common::fail(fmt::format("{}failed ({}): {}", line, result->exit_code, result->output));
    }
    return std::move(result->output);
}

// The owning process id of a namespace made by this rig, if the name is one of ours.
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // A pid must be followed by a dash: "tarvo-4321-engine" gives 4321, while "tarvo-4321" and
    // "tarvo-x-engine" are not taken as ours and so never deleted.
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') {
        return std::nullopt;
    }
    return pid;
}

void remove_stale_namespaces() {
    std::error_code ec;
    // With the error code given, a missing directory yields an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
        const std::string name = entry.path().filename().string();
        auto owner = owner_of(name);
        // Signal 0 only asks whether the process exists. Only ESRCH proves it gone; a refusal such
        // as EPERM means it is alive. Our own pid is skipped because its other namespaces may be
        // in use.
        if (owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH) {
            (void)run_command({"ip", "netns", "delete", name});
        }
    }
}

}  // namespace

std::optional<std::string> netns_unavailable_reason() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (!have_program("ip")) return "the ip tool (iproute2) is not installed";
    return std::nullopt;
}

// The source is left at -1, so only the last holder switches back and closes the descriptor.
NetnsEntry::NetnsEntry(NetnsEntry&& other) noexcept : previous_(std::exchange(other.previous_, -1)) {}

NetnsEntry::~NetnsEntry() {
    // `setns` affects only the calling thread, so the guard must be destroyed on the thread that
    // entered. Nested guards must go in reverse order.
    if (previous_ >= 0) {
        ::setns(previous_, CLONE_NEWNET);
        ::close(previous_);
    }
}

common::Result<NetNamespace> NetNamespace::create(std::string_view label) {
    remove_stale_namespaces();
    // Labels must differ among the live handles of a process: a second "engine" would have the
    // same name, and the delete below would remove the first.
    std::string name = fmt::format("{}{}-{}", kPrefix, ::getpid(), label);
    // The same name from an earlier process that had our pid is stale as well.
    (void)run_command({"ip", "netns", "delete", name});
    if (auto added = run_checked({"ip", "netns", "add", name}, std::nullopt); !added) {
        return std::unexpected(added.error());
    }
    // From here the handle owns the name, so a failure to bring up the loopback deletes the
    // namespace on return.
    NetNamespace netns(std::move(name));
    if (auto up = netns.run({"ip", "link", "set", "lo", "up"}); !up) {
        return std::unexpected(up.error());
    }
    return netns;
}

// Exchanged rather than moved, because the destructor relies on the source's name being empty.
NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}

NetNamespace::~NetNamespace() {
    if (!name_.empty()) {
        (void)run_command({"ip", "netns", "delete", name_});
    }
}

common::Result<std::string> NetNamespace::run(const std::vector<std::string>& argv) const {
    return run_checked(argv, name_);
}

common::Result<NetnsEntry> NetNamespace::enter() const {
    // Namespaces belong to threads, so this reads the calling thread's own entry; /proc/self would
    // give the main thread's.
    const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous < 0) return common::fail(fmt::format("cannot open own namespace: {}", std::strerror(errno)));
    // Made before the steps that can fail, so that each error return closes `previous`; setting
    // the thread to the namespace it is already in changes nothing.
    NetnsEntry guard(previous);
    const std::string path = fmt::format("{}/{}", kNetnsDir, name_);
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) return common::fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    const int joined = ::setns(target, CLONE_NEWNET);
    // Saved because `close` may overwrite errno before the message is built.
    const int err = errno;
    ::close(target);
    if (joined != 0) return common::fail(fmt::format("setns {} failed: {}", name_, std::strerror(err)));
    return guard;
}

common::Result<std::uint64_t> NetNamespace::interface_counter(std::string_view interface, std::string_view counter) const {
    // Read by a command inside the namespace, as the caller's own view does not show its
    // interfaces.
    auto text = run({"cat", fmt::format("/sys/class/net/{}/statistics/{}", interface, counter)});
    if (!text) return std::unexpected(text.error());
    std::uint64_t value = 0;
    // Parsing stops at the first non-digit, so the trailing newline of "1234\n" is ignored.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc()) return common::fail(fmt::format("unreadable counter {}: {}", counter, *text));
    return value;
}

common::Result<void> add_veth_pair(const VethEnd& a, const VethEnd& b) {
    // Both ends are created directly in their namespaces, so their names can't clash with
    // interfaces of the caller's namespace.
    auto created = run_checked({"ip", "link", "add", a.interface, "netns", a.netns->name(), "type", "veth", "peer",
                                "name", b.interface, "netns", b.netns->name()},
                               std::nullopt);
    if (!created) return std::unexpected(created.error());
    // Both ends must be up before the link carries traffic. A failure halfway leaves the pair in
    // place until its namespaces are deleted.
    for (const VethEnd* end : {&a, &b}) {
        if (auto addr = end->netns->run({"ip", "addr", "add", end->address, "dev", end->interface}); !addr) {
            return std::unexpected(addr.error());
        }
        if (auto up = end->netns->run({"ip", "link", "set", end->interface, "up"}); !up) {
            return std::unexpected(up.error());
        }
    }
    return {};
}

common::Result<UplinkRig> UplinkRig::create() {
    auto engine = NetNamespace::create("engine");
    if (!engine) return std::unexpected(engine.error());
    auto server = NetNamespace::create("server");
    if (!server) return std::unexpected(server.error());
    // Moved before any use, since the link ends and the steps below keep pointers to these two
    // members. On a later error the rig's destruction deletes both namespaces.
    UplinkRig rig{std::move(*engine), std::move(*server)};
    // Done before the links are added: "all" covers the interfaces that exist, "default" those
    // created afterwards.
    const std::vector<std::string> no_ipv6[] = {{"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
                                                 {"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}};
    for (const NetNamespace* ns : {&rig.engine, &rig.server}) {
        for (const auto& argv : no_ipv6) {
            if (auto done = ns->run(argv); !done) return std::unexpected(done.error());
        }
    }
    if (auto a = add_veth_pair({&rig.engine, "up-a", "192.0.2.1/24"}, {&rig.server, "dn-a", "192.0.2.2/24"}); !a) {
        return std::unexpected(a.error());
    }
    if (auto b = add_veth_pair({&rig.engine, "up-b", "198.51.100.1/24"}, {&rig.server, "dn-b", "198.51.100.2/24"}); !b) {
        return std::unexpected(b.error());
    }
    const std::pair<const NetNamespace*, std::vector<std::string>> config[] = {
        {&rig.engine, {"ip", "route", "add", "default", "via", "192.0.2.2", "dev", "up-a", "metric", "100"}},
        {&rig.engine, {"ip", "route", "add", "default", "via", "198.51.100.2", "dev", "up-b", "metric", "200"}},
        {&rig.server, {"ip", "addr", "add", fmt::format("{}/32", kTarget), "dev", "lo"}},
    };
    for (const auto& [ns, argv] : config) {
        if (auto done = ns->run(argv); !done) return std::unexpected(done.error());
    }
    return rig;
}

}  // namespace testing_support
