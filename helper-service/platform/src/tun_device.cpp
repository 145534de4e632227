/*
 * Creates and configures a TUN device, routes traffic into it and hands its reading and writing
 * ends to the network stack. open() makes the device, stack_config() gives out the reader and
 * writer once, and the route methods look for the upstream interface, install the split routes and
 * remove them again. Device, reader and writer share one pair of descriptors, and an eventfd is
 * what ends the read loop. Routes are journalled before they are added, and the destructor removes
 * them before it signals the reader.
 */
#include "helper_service/platform/tun_device.hpp"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/owned_fd.hpp"
#include "helper_service/platform/netlink.hpp"
#include "net/tun/device_reader.hpp"
#include "net/tun/device_writer.hpp"
#include "runtime/channel.hpp"
#include "log_targets.hpp"

namespace helper_service::platform {

// The device descriptor and the stop eventfd, shared by the device, its reader and its writer:
// the device closes when the last of them goes.
struct TunDevice::Io {
    // Takes ownership of both descriptors, so nobody else may close them from here on.
    Io(int device_fd, int stop_fd) : device(device_fd), stop(stop_fd) {}
    common::OwnedFd device;
    common::OwnedFd stop;

    // The read loop polls the eventfd but doesn't read it, so once signalled it stays readable: a
    // run() that starts after the stop returns at its first poll.
    void signal_stop() const {
        const std::uint64_t one = 1;
        // An eventfd takes a value of eight bytes. The descriptor is non-blocking, so the write
        // fails when the counter is full, but the eventfd is readable then anyway and the stop is
        // still seen.
        ssize_t ignored = ::write(stop.get(), &one, sizeof one);
        (void)ignored;
    }
};

namespace {

// The text of an operating-system error as the helper's messages show it.
std::string error_text(const common::IoError& error) {
    if (const auto code = error.raw_os_error()) return std::strerror(*code);
    return error.to_string();
}

// Reads in the device's offload mode: a TCP packet may be a super-packet of up to 64 KiB,
// which the engine takes as one segment.
class DeviceReader final : public vpn_stack::TunReadLoop {
public:
    // io_ is declared before reader_ and so is initialised first, which the reader's own
    // initialiser depends on. Swapping the two members would read an empty pointer here.
    explicit DeviceReader(std::shared_ptr<TunDevice::Io> io)
        : io_(std::move(io)), reader_(io_->device.get(), TunDevice::kMode) {}

    // Blocks its thread until stop() is signalled, on_packet asks for a stop or an error occurs.
    // The first two count as success.
    common::IoResult<void> run(const std::function<vpn_stack::TunReadControl(zbytes::Bytes)>& on_packet) override {
        std::array<pollfd, 2> fds{pollfd{io_->device.get(), POLLIN, 0}, pollfd{io_->stop.get(), POLLIN, 0}};
        while (true) {
            fds[0].revents = fds[1].revents = 0;
            // There is no timeout, so an idle tunnel causes no wake-ups and ending the loop
            // depends on the eventfd. A signal that interrupts the poll just starts it again.
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return fail(common::IoError::last_os_error());
            }
            // Looked at before the device, so when a stop and packets arrive together the stop
            // wins and those packets are left unread.
            if (fds[1].revents != 0) return {};
            // Tested against zero and not for POLLIN alone, so a POLLERR on the device goes on to
            // read() as well, where the error can surface.
            if (fds[0].revents == 0) continue;
            // Everything waiting is read before the next poll: one wake per burst, not per packet.
            while (true) {
                auto packet = reader_.read();
                if (!packet) {
                    // The normal way out of the inner loop: the queue is empty. This needs a
                    // non-blocking device descriptor, since otherwise read() would wait here and
                    // the eventfd would go unseen.
                    if (packet.error().kind() == common::IoErrorKind::WouldBlock) break;
                    return fail(std::move(packet.error()));
                }
                if (packet->is_empty()) continue;
                if (on_packet(std::move(*packet)) == vpn_stack::TunReadControl::Stop) return {};
            }
        }
    }

    void stop() override { io_->signal_stop(); }

private:
    static common::IoResult<void> fail(common::IoError error) {
        std::fprintf(stderr, "tun packet read loop failed: %s\n", error.to_string().c_str());
        return std::unexpected(std::move(error));
    }

    std::shared_ptr<TunDevice::Io> io_;
    net::tun::TunFdReader reader_;
};

// The device's writer, which keeps the device open while an engine holds it. Every packet and
// super-packet goes down behind its virtio-net header. Each write(2) is one whole packet to the
// device, so the workers and the UDP thread write at once without a lock (a flow is written by
// one thread).
class DeviceWriter final : public net::tun::TunPacketWriter {
public:
    // The mode must be the one the device was opened with, because both sides have to agree on
    // whether a packet carries the virtio-net header.
    explicit DeviceWriter(std::shared_ptr<TunDevice::Io> io)
        : io_(std::move(io)), writer_(io_->device.get(), TunDevice::kMode) {}

    common::IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> packets) override {
        return writer_.write_vectored(packets);
    }
    net::tun::TunDeviceMode mode() const noexcept override { return writer_.mode(); }
    common::IoResult<void> write_super_packet(std::span<const std::uint8_t> headers,
                                              std::span<const std::span<const std::uint8_t>> payload,
                                              std::size_t segment_size) override {
        return writer_.write_super_packet(headers, payload, segment_size);
    }

private:
    std::shared_ptr<TunDevice::Io> io_;
    net::tun::TunFdWriter writer_;
};

}  // namespace

// Interface eth0 with index 2 and no gateway prints as DefaultRoute { interface: "eth0",
// interface_index: 2, gateway: None }. The doubled braces are fmt's way to write a literal one.
std::string debug_string(const DefaultRoute& route) {
    return fmt::format("DefaultRoute {{ interface: \"{}\", interface_index: {}, gateway: {} }}", route.interface,
                       route.interface_index, route.gateway ? fmt::format("Some(\"{}\")", *route.gateway) : "None");
}

std::string debug_string(const std::optional<DefaultRoute>& route) {
    return route ? fmt::format("Some({})", debug_string(*route)) : "None";
}

// Rules out interfaces that can't serve as the upstream, mostly virtual ones, by the start of
// their name: tun0, wg1 and br-3f2a are ignored, while br0 doesn't begin with "br-" and stays
// eligible.
bool is_ignored_route_interface(std::string_view name, std::string_view excluded) {
    if (name.empty() || name == excluded || name == "lo") return true;
    for (std::string_view prefix : {"tun", "tap", "wg", "docker", "virbr", "br-"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

common::Result<std::unique_ptr<TunDevice>> TunDevice::open(std::shared_ptr<ChangeJournal> journal) {
    // The kernel puts a free number in place of %d, so the real name has to be read back below.
    auto opened = net::tun::open_tun_device("tun%d", kMode);
    if (!opened) return common::fail(fmt::format("failed to create TUN device: {}", error_text(opened.error())));
    const int fd = *opened;
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Nothing owns the device descriptor yet, so this path closes it by hand, and errno is saved
    // first because close() may change it.
    if (stop < 0) {
        const int err = errno;
        ::close(fd);
        return common::fail(fmt::format("failed to create TUN device: {}", std::strerror(err)));
    }
    // Io owns both descriptors from here on, so the error returns below need no close().
    auto io = std::make_shared<Io>(fd, stop);
    auto name = net::tun::tun_device_name(fd);
    // if_nametoindex returns 0 on failure, and 0 is also used when the name couldn't be read, so
    // no valid device has that index.
    const unsigned index = name ? ::if_nametoindex(name->c_str()) : 0;
    if (!name || name->empty() || index == 0) {
        return common::fail(fmt::format("failed to read TUN interface name: {}",
                                        name ? std::strerror(errno) : error_text(name.error())));
    }
    const std::string address = fmt::format("{}/{}", kAddress, kPrefixLength);
    if (auto configured = netlink::configure_interface(index, address, kMtu); !configured) {
        return common::fail(fmt::format("failed to create TUN device: {}", configured.error().message));
    }
    return std::unique_ptr<TunDevice>(new TunDevice(std::move(*name), index, std::move(io), std::move(journal)));
}

TunDevice::TunDevice(std::string name, unsigned index, std::shared_ptr<Io> io, std::shared_ptr<ChangeJournal> journal)
    : name_(std::move(name)), index_(index), journal_(std::move(journal)), io_(std::move(io)) {}

// The routes go first, so traffic stops heading for the device before its reader ends. An error
// can't be reported from here, but if a route couldn't be removed its journal record stays.
TunDevice::~TunDevice() {
    (void)restore_routes();
    stop_reading();
}

// This only signals and doesn't wait, so the reader may still be handing over a packet when it
// returns.
void TunDevice::stop_reading() {
    std::lock_guard lock(io_mutex_);
    if (io_) io_->signal_stop();
}

// Works once per device and fails after that, since two readers on one descriptor would each get
// only part of the packets.
common::Result<TunStackConfig> TunDevice::stack_config() {
    std::lock_guard lock(io_mutex_);
    if (io_taken_) return common::fail("TUN device IO has already been consumed");
    io_taken_ = true;
    TunStackConfig config;
    config.tun.readers.push_back(std::make_unique<DeviceReader>(io_));
    config.tun.writer = std::make_shared<DeviceWriter>(io_);
    // A channel that never delivers: the reader above is the only packet source.
    auto [sender, receiver] = runtime::bounded<zbytes::Bytes>(kPacketChannelCapacity);
    config.tun.packet_channel = std::move(receiver);
    config.tun.packet_info = false;
    config.tun_enabled = true;
    return config;
}

// Takes the first candidate that isn't ignored, so the answer depends on the order netlink lists
// the routes in; no metric is compared here. Finding none is a success with an empty optional,
// distinct from a failed lookup.
common::Result<std::optional<DefaultRoute>> TunDevice::default_route() const {
    auto routes = netlink::ipv4_default_routes();
    if (!routes) return std::unexpected(routes.error());
    LOG_INFO(kTunDeviceLogTarget, "default route lookup excluded_interface={}", name_);
    for (const auto& entry : *routes) {
        auto interface = netlink::interface_name(entry.interface_index);
        // An interface can vanish between the route listing and this lookup, so its entry is
        // skipped and the search goes on.
        if (!interface) {
            LOG_WARN(kTunDeviceLogTarget, "default route interface index lookup failed interface={} line={}", entry.interface_index,
                     entry.description);
            continue;
        }
        const bool excluded = is_ignored_route_interface(*interface, name_);
        LOG_INFO(kTunDeviceLogTarget, "default route candidate interface={} gateway={} excluded={} line={}", *interface,
                 entry.gateway.value_or(""), excluded, entry.description);
        if (excluded) continue;
        return DefaultRoute{*interface, entry.interface_index, entry.gateway};
    }
    return std::optional<DefaultRoute>();
}

common::Result<std::optional<std::string>> TunDevice::default_route_interface() const {
    auto route = default_route();
    if (!route) return std::unexpected(route.error());
    if (!*route) return std::optional<std::string>();
    return std::optional<std::string>((*route)->interface);
}

// A /1 route is more specific than a /0 default route and wins over it, so the default route can
// stay in place and takes over again once the split routes are removed.
common::Result<void> TunDevice::setup_routes_with_scoped_route(const std::optional<DefaultRoute>& upstream) {
    LOG_INFO(kTunDeviceLogTarget, "install global /1 split routes via TUN gateway={} tun={}", kAddress, name_);
    // Recorded before the first route is added, so an interrupted setup can be undone. If a later
    // step fails, the routes already added stay until restore_routes() runs, at the latest from
    // the destructor.
    if (auto recorded = journal_->record_routes(RouteChange{name_, index_}); !recorded) {
        return common::fail(fmt::format("cannot record the split routes: {}", recorded.error().message));
    }
    for (const char* destination : kSplitRoutes) {
        auto added = netlink::add_device_route(destination, index_, false);
        // A route that already exists isn't an error yet: the call is repeated with its flag set,
        // and only a failure of that second try ends the setup.
        if (!added && added.error().kind == netlink::NetlinkError::Kind::Exists) {
            added = netlink::add_device_route(destination, index_, true);
        }
        if (!added) return common::fail(added.error().message);
    }
    if (upstream) {
        LOG_INFO(kTunDeviceLogTarget, "upstream for bound outbound sockets interface={} gateway={}", upstream->interface,
                 upstream->gateway.value_or(""));
    } else {
        LOG_WARN(kTunDeviceLogTarget, "no upstream interface available — SO_BINDTODEVICE outbound will fail until an upstream is "
                       "discovered");
    }
    // The lock guards just the stored upstream. It is set after all routes are in, so a failed
    // setup leaves the earlier value.
    std::lock_guard lock(route_mutex_);
    scoped_route_ = upstream;
    return {};
}

// Goes on to the next destination after a failure and reports the first error at the end. A route
// that is already gone counts as removed, so running this twice isn't an error in itself.
common::Result<void> TunDevice::restore_routes() {
    LOG_INFO(kTunDeviceLogTarget, "remove /1 split routes");
    std::optional<std::string> first_error;
    for (const char* destination : kSplitRoutes) {
        auto removed = netlink::delete_device_route(destination, index_);
        if (!removed && removed.error().kind != netlink::NetlinkError::Kind::NotFound && !first_error) {
            first_error = removed.error().message;
        }
    }
    // On an error the journal record and the stored upstream both stay, so the removal can be
    // tried again.
    if (first_error) return common::fail(*first_error);
    if (auto cleared = journal_->clear_routes(); !cleared) return std::unexpected(cleared.error());
    std::lock_guard lock(route_mutex_);
    scoped_route_.reset();
    return {};
}

std::optional<DefaultRoute> TunDevice::scoped_route() const {
    std::lock_guard lock(route_mutex_);
    return scoped_route_;
}

}  // namespace helper_service::platform
