// The two lookups of the c-ares resolver: `resolve` (addresses of a host name, asked on
// every channel at once, retried on a new channel after a configuration change, bounded by
// a 5 s deadline) and `query_raw` (one DNS message passed upstream).

#include <ares.h>

#include <chrono>

#include <fmt/format.h>

#include "dns/resolver/cares_error.hpp"
#include "dns/resolver/cares_resolver.hpp"
#include "runtime/channel.hpp"
#include "runtime/sleep.hpp"
#include "runtime/time.hpp"

namespace dns {
namespace {

using common::IoErrorKind;

constexpr auto kResolveDeadline = std::chrono::seconds(5);

common::IoError no_channel() { return common::IoError(IoErrorKind::NotConnected, "no available c-ares channel"); }
common::IoError no_address() { return common::IoError(IoErrorKind::NotFound, "c-ares returned no address record"); }
common::IoError deadline_exceeded() {
    return common::IoError(IoErrorKind::TimedOut, "c-ares resolve deadline exceeded");
}

// Sends never wait (result channels are unbounded, a reply channel gets its one item); an
// item nobody receives any more is dropped.
template <class T>
void deliver(runtime::Sender<T>& to, T item) {
    [[maybe_unused]] auto sent = to.try_send(std::move(item));
}

// Starts one lookup on one channel; its results go into inner, whose sender the lookup
// releases when c-ares has called back.
void lookup_on_channel(CaresChannel& channel, const std::string& host, std::uint16_t port,
                       runtime::Sender<ResolveItem> inner) {
    if (host.find('\0') != std::string::npos) {
        deliver(inner, ResolveItem(std::unexpected(common::IoError(IoErrorKind::InvalidInput,
                                                   fmt::format("domain contains interior NUL: {}", host)))));
        return;
    }
    channel.getaddrinfo(host, [inner = std::move(inner), port](int status,
                                                              std::optional<std::vector<IpAddress>> addresses) mutable {
        if (status != ARES_SUCCESS || !addresses) {
            deliver(inner, ResolveItem(std::unexpected(cares_error_to_io(status))));
            return;
        }
        for (const auto& ip : *addresses) deliver(inner, ResolveItem(socket_address(ip, port)));
        if (addresses->empty()) deliver(inner, ResolveItem(std::unexpected(no_address())));
    });
}

}  // namespace

runtime::SocketAddr socket_address(const IpAddress& ip, std::uint16_t port) {
    return ip.is_v4() ? runtime::SocketAddr::v4(ip.v4(), port) : runtime::SocketAddr::v6(ip.v6(), port);
}

IpAddress ip_address(const runtime::SocketAddr& address) {
    if (address.family == runtime::SocketAddr::Family::V6) return IpAddress(address.address);
    return IpAddress(Ipv4Bytes{address.address[0], address.address[1], address.address[2], address.address[3]});
}

runtime::Task<void> CaresResolver::resolve(std::string host, std::uint16_t port, ResolveSender results_param) {
    // A local of the body (unlike the parameter) is released as soon as the task completes,
    // which tells the receiver that resolution has ended.
    ResolveSender results = std::move(results_param);
    const runtime::Time deadline = *runtime::Time::now().add_duration(kResolveDeadline);
    while (true) {
        const runtime::Time now = runtime::Time::now();
        if (now >= deadline) {
            deliver(results, ResolveItem(std::unexpected(deadline_exceeded())));
            co_return;
        }
        const auto channels = channels_.load();
        const std::uint64_t generation = generation_.load();
        if (channels->empty()) {
            deliver(results, ResolveItem(std::unexpected(no_channel())));
            co_return;
        }

        auto [sender, inner] = runtime::unbounded<ResolveItem>();
        for (const auto& channel : *channels) lookup_on_channel(*channel, host, port, sender);
        { auto released = std::move(sender); }  // the lookups now hold the only senders

        bool delivered = false;
        std::optional<common::IoError> remembered;
        auto take = [&](ResolveItem item) {
            if (item) {
                deliver(results, std::move(item));
                delivered = true;
            } else {
                remembered = std::move(item.error());
            }
        };
        // Answers from the cache are already there; only lookups still running need the timer.
        auto ready = inner.try_recv();
        for (; ready; ready = inner.try_recv()) take(std::move(*ready));
        if (ready.error() == runtime::ChannelError::Empty) {
            auto timer = runtime::sleep(deadline.duration_since_time(now));
            while (true) {
                auto next = co_await runtime::select(inner.recv(), timer);
                if (next.index() == 1) {
                    // c-ares's own time-outs have not ended the lookups within the deadline.
                    if (!delivered) deliver(results, ResolveItem(std::unexpected(deadline_exceeded())));
                    co_return;
                }
                auto item = std::move(std::get<0>(next));
                if (!item) break;  // every lookup has called back
                take(std::move(*item));
            }
        }
        if (delivered) co_return;
        if (generation_.load() != generation && runtime::Time::now() < deadline) continue;
        deliver(results, ResolveItem(std::unexpected(remembered ? std::move(*remembered) : no_address())));
        co_return;
    }
}

runtime::Task<common::IoResult<std::vector<std::uint8_t>>> CaresResolver::query_raw(std::vector<std::uint8_t> query) {
    using Reply = common::IoResult<std::vector<std::uint8_t>>;
    if (query.size() < 12) {
        co_return common::io_fail(IoErrorKind::InvalidInput, "dns query shorter than header");
    }
    const auto channels = channels_.load();  // keeps the channel alive until the reply
    if (channels->empty()) co_return std::unexpected(no_channel());

    auto [sender, reply] = runtime::bounded<Reply>(1);
    channels->front()->send(std::move(query), [sender = std::move(sender)](
                                                  int status, std::optional<std::vector<std::uint8_t>> bytes) mutable {
        if (status != ARES_SUCCESS || !bytes) {
            deliver(sender, Reply(std::unexpected(cares_error_to_io(status))));
        } else {
            deliver(sender, Reply(std::move(*bytes)));
        }
    });
    auto outcome = co_await reply.recv();
    if (!outcome) co_return common::io_fail(IoErrorKind::Other, "c-ares raw query channel closed");
    co_return std::move(*outcome);
}

}  // namespace dns
