/*
 * Runs c-ares on one thread per opened channel and gives other threads a callback interface to it.
 * Requests are posted as closures to a queue, an eventfd wakes the thread's epoll loop, and the
 * loop starts them, feeds socket events and time-outs to c-ares and so triggers the callbacks.
 * Address answers are kept in a cache that is asked before anything is posted. Once the thread
 * runs, the c-ares channel is used on that thread alone, which is why cancelling and stopping are
 * posted too.
 */
#include "dns/resolver/cares_channel.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "dns/resolver/answer_cache.hpp"
#include "dns/resolver/cares_error.hpp"
#include "log_targets.hpp"

namespace dns {
namespace {

// Milliseconds, which holds only together with ARES_OPT_TIMEOUTMS; with ARES_OPT_TIMEOUT c-ares
// would read the same field as seconds.
constexpr int kTryTimeoutMs = 250;

// The library is initialised once per process; every channel build consults the outcome.
int library_init_status() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status;
}

struct LocalAddresses {
    std::optional<IpAddress> v4;
    std::optional<IpAddress> v6;
};

bool usable_local_v4(const IpAddress& a) {
    const auto& b = a.v4();
    return a.v4_number() != 0 && b[0] != 127 && !(b[0] == 169 && b[1] == 254);
}

bool usable_local_v6(const IpAddress& a) {
    const auto& b = a.v6();
    static constexpr Ipv6Bytes kAny{};
    static constexpr Ipv6Bytes kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so 0xbf gives 0x80
    // and is link-local, while 0xc0 stays 0xc0 and is not.
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return b != kAny && b != kLoopback && !link_local;
}

// The first usable IPv4 and IPv6 address of the interface, or nothing when the interface
// list cannot be read.
std::optional<LocalAddresses> local_addresses_of(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_WARN(kLogTarget, "failed to resolve c-ares local bind addresses for {}: {}", name, std::strerror(errno));
        return std::nullopt;
    }
    LocalAddresses found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The list has one entry per address, so an interface can appear several times, and an
        // entry without an address has a null ifa_addr.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || name != entry->ifa_name) continue;
        auto address = IpAddress::from_sockaddr(entry->ifa_addr);
        if (!address) continue;
        if (address->is_v4() && !found.v4 && usable_local_v4(*address)) found.v4 = address;
        if (address->is_v6() && !found.v6 && usable_local_v6(*address)) found.v6 = address;
    }
    freeifaddrs(list);
    return found;
}

std::string bytes_list(const Ipv6Bytes& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// The name is taken by reference because c-ares keeps a pointer to its buffer for the socket
// hooks; the string must stay unchanged for as long as the channel exists. An address family
// without a usable local address is left unbound, and the device itself is set in either case.
void bind_channel_to_interface(ares_channel channel, std::string& name) {
    LOG_INFO(kHelperLogTarget, "c-ares configure local device {}", name);
    LocalAddresses local;
    if (auto found = local_addresses_of(name)) local = *found;
    LOG_INFO(kHelperLogTarget, "c-ares local bind addresses interface={} ipv4={} ipv6={}", name,
             debug_optional_address(local.v4), debug_optional_address(local.v6));
    if (local.v4) {
        const std::uint32_t raw = local.v4->v4_number();
        LOG_INFO(kHelperLogTarget, "c-ares set local ip4 interface={} ip={} raw=0x{:08x}", name, local.v4->to_string(), raw);
        ares_set_local_ip4(channel, raw);
    }
    if (local.v6) {
        LOG_INFO(kHelperLogTarget, "c-ares set local ip6 interface={} ip={} bytes={}", name, local.v6->to_string(),
                 bytes_list(local.v6->v6()));
        ares_set_local_ip6(channel, local.v6->v6().data());
    }
    LOG_INFO(kHelperLogTarget, "c-ares set local dev {}", name);
    ares_set_local_dev(channel, name.c_str());
    // The same hook is registered twice: c-ares calls the first when it has created a socket and
    // the second once that socket is connected. A negative result from it makes c-ares give the
    // socket up.
    ares_set_socket_configure_callback(channel, cares_socket_callback, name.data());
    ares_set_socket_callback(channel, cares_socket_callback, name.data());
}

// Sets the servers and checks that c-ares kept some of them.
common::IoResult<void> apply_servers(ares_channel channel, const std::vector<std::string>& servers) {
    CaresServerList list = format_cares_servers(servers);
    for (const auto& skipped : list.skipped) {
        LOG_WARN(kLogTarget, "skipping c-ares dns server with interior NUL: {}", debug_quoted(skipped));
    }
    if (list.csv.empty()) {
        return common::io_fail(common::IoErrorKind::InvalidInput, "all configured dns servers were invalid");
    }
    if (int status = ares_set_servers_ports_csv(channel, list.csv.c_str()); status != ARES_SUCCESS) {
        return std::unexpected(cares_error_to_io(status));
    }
    // The list is read back because a successful status alone does not show that a server was
    // kept; a null list is reported as InvalidInput.
    ares_addr_port_node* kept = nullptr;
    if (ares_get_servers_ports(channel, &kept) != ARES_SUCCESS) {
        return common::io_fail(common::IoErrorKind::Other, "c-ares returned null server list");
    }
    const bool none_kept = kept == nullptr;
    ares_free_data(kept);
    if (none_kept) {
        return common::io_fail(common::IoErrorKind::InvalidInput,
                               fmt::format("dns servers were ignored by c-ares: {}", list.csv));
    }
    return {};
}

}  // namespace

// Everything that belongs to the driver thread: the c-ares channel, its sockets in an
// epoll set, the posted work, and the answer cache.
class CaresDriver {
public:
    using Work = std::function<void(CaresDriver&)>;

    explicit CaresDriver(std::optional<std::string> local_device)
        : local_device_(std::move(local_device)),
          epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
          event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The channel is still set here only if the thread never ran, since run() destroys it and
    // clears the pointer. It goes before the descriptors because closing its sockets calls
    // socket_state_changed, which still uses the epoll set.
    ~CaresDriver() {
        if (channel_ != nullptr) ares_destroy(channel_);
        if (event_fd_ >= 0) close(event_fd_);
        if (epoll_fd_ >= 0) close(epoll_fd_);
    }

    // Runs on the opening thread before start(), so the channel needs no lock here. After a
    // failure the destructor releases whatever has been made so far.
    common::IoResult<void> init(const CaresConfig& config) {
        if (epoll_fd_ < 0 || event_fd_ < 0) return common::io_fail_errno(errno);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = event_fd_;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &wake) != 0) return common::io_fail_errno(errno);

        ares_options options{};
        options.timeout = kTryTimeoutMs;
        options.sock_state_cb = &CaresDriver::socket_state_changed;
        options.sock_state_cb_data = this;
        if (int status = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_SOCK_STATE_CB);
            status != ARES_SUCCESS) {
            channel_ = nullptr;
            return std::unexpected(cares_error_to_io(status));
        }
        if (local_device_) bind_channel_to_interface(channel_, *local_device_);
        return apply_servers(channel_, config.servers);
    }

    // The thread holds the driver until it has destroyed the channel.
    common::IoResult<void> start(std::shared_ptr<CaresDriver> self) {
        try {
            thread_ = std::thread([self = std::move(self)] { self->run(); });
        } catch (const std::system_error& e) {
            return common::io_fail(common::IoErrorKind::Other, fmt::format("failed to start c-ares thread: {}", e.what()));
        }
        return {};
    }

    // May be called from any thread. The work is queued before the eventfd is written, so a woken
    // driver finds it; several posts before the wake-up add up in the counter and are handled by
    // one drain.
    void post(Work work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(event_fd_, &one, sizeof one);
    }

    // The stop request is itself posted work, so everything queued earlier is started first.
    // Joining from the driver's own thread would wait for itself, hence the detach; the shared
    // pointer held by the thread keeps the driver alive until run() returns.
    void stop_and_join() {
        post([](CaresDriver& driver) { driver.stopping_ = true; });
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // released from one of its own callbacks: it ends by itself
        } else {
            thread_.join();
        }
    }

    ares_channel channel() const { return channel_; }
    AnswerCache& cache() { return cache_; }
    const std::optional<std::string>& local_device() const { return local_device_; }

private:
    // Mirrors c-ares's interest in a socket into the epoll set. The set of known descriptors
    // decides between ADD and MOD, as epoll refuses to add one twice or to modify an unknown one.
    // No interest at all means c-ares is done with the socket, and its number must be forgotten
    // because the system may reuse it for a new one.
    static void socket_state_changed(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<CaresDriver*>(data);
        epoll_event interest{};
        interest.data.fd = fd;
        interest.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
        if (interest.events == 0) {
            epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            self->sockets_.erase(fd);
        } else if (self->sockets_.insert(fd).second) {
            epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, fd, &interest);
        } else {
            epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, fd, &interest);
        }
    }

    int next_timeout_ms() {
        timeval tv{};
        timeval* next = ares_timeout(channel_, nullptr, &tv);
        // No query is pending, so epoll_wait may sleep until a socket or a post wakes it.
        if (next == nullptr) return -1;
        // Microseconds are rounded up: 249500 becomes 250 ms, and 1 becomes 1 ms rather than 0,
        // which would make the loop spin until the time-out is really due.
        const long ms = next->tv_sec * 1000 + (next->tv_usec + 999) / 1000;
        return static_cast<int>(std::min<long>(ms, INT_MAX));
    }

    void run_posted_work() {
        std::uint64_t count = 0;
        // The counter is drained before the queue is taken. In the other order, work posted
        // between the two steps would have its wake-up swallowed and could stay in the queue while
        // the thread sleeps.
        [[maybe_unused]] auto drained = read(event_fd_, &count, sizeof count);
        std::deque<Work> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(queue_);
        }
        // Runs without the mutex, so that work whose callback posts further work does not
        // deadlock; such an addition wakes the loop again.
        for (auto& item : work) item(*this);
    }

    void run() {
        // With all signals blocked here, the process's signals are handled on its other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pthread_setname_np(pthread_self(), "c-ares");

        epoll_event events[16];
        while (!stopping_) {
            const int n = epoll_wait(epoll_fd_, events, 16, next_timeout_ms());
            if (n < 0 && errno != EINTR) {
                LOG_ERROR(kLogTarget, "c-ares thread stops: epoll_wait failed: {}", std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == event_fd_) {
                    run_posted_work();
                    continue;
                }
                // epoll reports errors and hang-ups even when not asked for; they are passed on as
                // readable so that c-ares reads the socket and learns of the failure.
                const bool readable = events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP);
                const bool writable = events[i].events & EPOLLOUT;
                ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
            }
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        }
        // Pending lookups end here with the destruction status.
        ares_destroy(channel_);
        // Cleared so that the destructor does not destroy the channel a second time.
        channel_ = nullptr;
    }

    std::optional<std::string> local_device_;  // its buffer is the socket hooks' data pointer
    ares_channel channel_ = nullptr;
    int epoll_fd_;
    int event_fd_;
    // Descriptors now in the epoll set, apart from the eventfd.
    std::unordered_set<int> sockets_;
    // Guards queue_ only; the cache has its own lock.
    std::mutex mutex_;
    std::deque<Work> queue_;
    std::thread thread_;
    // Written and read on the driver thread alone, so a plain bool is enough.
    bool stopping_ = false;
    AnswerCache cache_;
};

namespace {

// Allocated for each query and handed to c-ares as the callback argument. The callback comes
// exactly once, on cancellation and destruction as well, and that is where it is freed.
struct AddressLookup {
    CaresDriver* driver;
    std::string host;
    CaresChannel::AddressCallback done;
};

void cares_getaddrinfo_callback(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    std::unique_ptr<AddressLookup> lookup(static_cast<AddressLookup*>(arg));
    if (status != ARES_SUCCESS || result == nullptr) {
        if (result != nullptr) ares_freeaddrinfo(result);
        lookup->done(status, std::nullopt);
        return;
    }
    std::vector<IpAddress> addresses;
    // The answer lives as long as its shortest-lived record, aliases included: an address with 300
    // s behind a CNAME with 60 s is cached for at most 60 s. A negative value counts as 0, which
    // the cache does not store.
    std::uint32_t ttl = UINT32_MAX;
    for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        if (auto address = IpAddress::from_sockaddr(node->ai_addr)) {
            addresses.push_back(*address);
            ttl = std::min(ttl, static_cast<std::uint32_t>(std::max(node->ai_ttl, 0)));
        }
    }
    for (ares_addrinfo_cname* cname = result->cnames; cname != nullptr; cname = cname->next) {
        ttl = std::min(ttl, static_cast<std::uint32_t>(std::max(cname->ttl, 0)));
    }
    ares_freeaddrinfo(result);
    if (!addresses.empty()) {
        lookup->driver->cache().store(lookup->host, addresses, ttl, AnswerCache::Clock::now());
    }
    // A success without addresses arrives as an empty vector, a failure as nullopt, so the
    // receiver can tell the two apart.
    lookup->done(status, std::move(addresses));
}

struct RawSend {
    CaresChannel::RawCallback done;
};

void cares_send_callback(void* arg, int status, int /*timeouts*/, unsigned char* reply, int reply_length) {
    std::unique_ptr<RawSend> send(static_cast<RawSend*>(arg));
    if (status != ARES_SUCCESS || reply == nullptr) {
        send->done(status, std::nullopt);
        return;
    }
    // The reply buffer belongs to c-ares and is valid only during this callback, so the bytes are
    // copied.
    send->done(status, std::vector<std::uint8_t>(reply, reply + std::max(reply_length, 0)));
}

}  // namespace

common::IoResult<std::shared_ptr<CaresChannel>> CaresChannel::open(const CaresConfig& config) {
    if (int status = library_init_status(); status != ARES_SUCCESS) {
        return std::unexpected(cares_error_to_io(status));
    }
    std::optional<std::string> device = normalize_interface_name(config.preferred_interface);
    // The name is later passed as a C string, which would end at the NUL and could select a
    // different interface.
    if (device && device->find('\0') != std::string::npos) {
        return common::io_fail(common::IoErrorKind::InvalidInput,
                               fmt::format("interface name contains interior NUL: {}", *device));
    }
    LOG_INFO(kHelperLogTarget, "c-ares init servers={} preferred_interface={}", debug_list(config.servers),
             debug_optional_text(device));
    auto driver = std::make_shared<CaresDriver>(std::move(device));
    if (auto ready = driver->init(config); !ready) return std::unexpected(ready.error());
    if (auto started = driver->start(driver); !started) return std::unexpected(started.error());
    return std::shared_ptr<CaresChannel>(new CaresChannel(std::move(driver)));
}

CaresChannel::CaresChannel(std::shared_ptr<CaresDriver> driver) : driver_(std::move(driver)) {}

// Waits for the driver thread, so pending lookups have had their callbacks before this returns,
// unless the channel is released on the driver thread itself.
CaresChannel::~CaresChannel() { driver_->stop_and_join(); }

// The callback runs either on the calling thread before this returns, when the cache has the
// answer, or later on the driver thread, so a caller must not hold a lock that the callback takes.
void CaresChannel::getaddrinfo(std::string host, AddressCallback done) {
    // A cached answer is given on the asking thread: no wake-up of the driver and back.
    if (auto cached = driver_->cache().find(host, AnswerCache::Clock::now())) {
        done(ARES_SUCCESS, std::move(*cached));
        return;
    }
    driver_->post([host = std::move(host), done = std::move(done)](CaresDriver& driver) mutable {
        // Zeroed hints mean AF_UNSPEC, which asks for both IPv4 and IPv6 addresses.
        ares_addrinfo_hints hints{};
        auto* lookup = new AddressLookup{&driver, host, std::move(done)};
        // c-ares may call back before this call returns, and the callback frees the lookup, so
        // nothing may touch it afterwards.
        ares_getaddrinfo(driver.channel(), lookup->host.c_str(), nullptr, &hints, cares_getaddrinfo_callback, lookup);
    });
}

void CaresChannel::send(std::vector<std::uint8_t> query, RawCallback done) {
    driver_->post([query = std::move(query), done = std::move(done)](CaresDriver& driver) mutable {
        auto* send = new RawSend{std::move(done)};
        ares_send(driver.channel(), query.data(), static_cast<int>(query.size()), cares_send_callback, send);
    });
}

// Ends the queries then pending with the cancelled status and leaves the channel usable. Because
// it is queued like them, lookups posted earlier are started first and are cancelled too.
void CaresChannel::cancel() {
    driver_->post([](CaresDriver& driver) { ares_cancel(driver.channel()); });
}

const std::optional<std::string>& CaresChannel::local_device() const { return driver_->local_device(); }

// Returning -1 refuses a socket that could not be bound, so no query leaves through another
// interface; without a name there is nothing to bind and the socket is accepted.
int cares_socket_callback(int socket, int /*type*/, void* interface_name) {
    if (interface_name == nullptr) return 0;
    const char* name = static_cast<const char*>(interface_name);
    std::string failure;
    if (if_nametoindex(name) == 0) {
        failure = fmt::format("interface {} was not found", name);
    } else if (setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
        failure = fmt::format("SO_BINDTODEVICE failed: {}", std::strerror(errno));
    } else {
        return 0;
    }
    LOG_WARN(kHelperLogTarget, "failed to bind c-ares socket to interface {}: {}", name, failure);
    return -1;
}

}  // namespace dns
