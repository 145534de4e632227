#pragma once
// The upstream resolver as its users see it: one object shared by every thread of an
// engine. Its operations return tasks that are polled on the caller's own event loop.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "dns/message/address.hpp"
#include "runtime/channel.hpp"
#include "runtime/socket_addr.hpp"
#include "runtime/task.hpp"

namespace dns {

// One result of `resolve`: a socket address (with the requested port) or an error.
using ResolveItem = common::IoResult<runtime::SocketAddr>;
using ResolveSender = runtime::Sender<ResolveItem>;

runtime::SocketAddr socket_address(const IpAddress& ip, std::uint16_t port);
IpAddress ip_address(const runtime::SocketAddr& address);

class Resolver {
public:
    virtual ~Resolver() = default;

    // Streams every address of host (both families, no order between them), each with
    // port, into results as it is found; or exactly one error: "c-ares returned no address
    // record" (NotFound), "no available c-ares channel" (NotConnected), "c-ares resolve
    // deadline exceeded" (TimedOut, after 5 s) or the upstream's failure. The task owns the
    // sender and releases it when it completes; it never waits for room, so results must be
    // unbounded. Addresses are not de-duplicated.
    virtual runtime::Task<void> resolve(std::string host, std::uint16_t port, ResolveSender results) = 0;

    // Sends a complete DNS message upstream and returns the reply bytes as received (the
    // message ID is the upstream exchange's, not the query's).
    virtual runtime::Task<common::IoResult<std::vector<std::uint8_t>>> query_raw(std::vector<std::uint8_t> query) = 0;
};

}  // namespace dns
