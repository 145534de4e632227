#include "runtime/io/tcp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "runtime/fatal.hpp"

namespace runtime {
namespace {

// Writes go out in one vectored call of at most this many chunks.
constexpr std::size_t kMaxWriteChunks = 16;

common::IoResult<std::size_t> checked(ssize_t n) {
    if (n < 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return static_cast<std::size_t>(n);
}

// Marks the receive queue empty: reads wait for the poller's next readable event.
void mark_read_drained(detail::TcpState& state) {
    state.registration.clear_ready(Interest::Read);
    state.read_drained = true;
}

// Every read of the stream, whichever handle makes it. A drained socket answers would-block
// until the poller has seen it readable again. A read that the poller's event called for and
// that fills less than it was given emptied the queue, so it saves the next read's would-block
// call, unless the peer has hung up. A read before any event (a socket just accepted) looks
// again instead: an end of stream already queued behind the data is then found at once.
common::IoResult<std::size_t> read_socket(detail::TcpState& state, std::span<const iovec> buffers) {
    const bool after_event = state.registration.is_ready(Interest::Read);
    if (state.read_drained) {
        if (!after_event) {
            return common::io_fail(common::IoErrorKind::WouldBlock, "tcp receive queue drained");
        }
        state.read_drained = false;
    }
    auto n = checked(::readv(state.fd.get(), buffers.data(), static_cast<int>(buffers.size())));
    if (!n) {
        if (n.error().kind() == common::IoErrorKind::WouldBlock) {
            mark_read_drained(state);
        }
        return n;
    }
    std::size_t asked = 0;
    for (const iovec& buffer : buffers) {
        asked += buffer.iov_len;
    }
    if (*n != 0 && *n < asked && after_event && !state.registration.hung_up()) {
        mark_read_drained(state);
    }
    return n;
}

common::IoResult<std::size_t> read_fd(detail::TcpState& state, std::span<std::uint8_t> buffer) {
    const iovec one{buffer.data(), buffer.size()};
    return read_socket(state, std::span(&one, 1));
}

common::IoResult<std::size_t> writev_fd(const detail::TcpState& state, std::span<const iovec> buffers) {
    return write_vectored(state.fd.get(), buffers);
}

class StateReader final : public zbytes::Reader {
public:
    explicit StateReader(detail::TcpState& state) : state_(state) {}
    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override { return read_fd(state_, buffer); }
    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) override {
        return read_socket(state_, buffers);
    }

private:
    detail::TcpState& state_;
};

// The coroutines hold their own reference to the state, so a handle may go away while a
// read or write is suspended.
Task<common::IoResult<ReadResult>> read_into_state(detail::TcpStateRef state, zbytes::BytesListWriter& writer) {
    while (true) {
        // A drained socket is not read again until its next event.
        if (state->read_drained) {
            co_await state->registration.ready(Interest::Read);
        }
        StateReader reader(*state);
        const zbytes::ReadFromOutcome outcome = writer.read_from(reader);
        switch (outcome.kind) {
            case zbytes::ReadFromOutcome::Kind::Error:
                co_return std::unexpected(*outcome.error);
            case zbytes::ReadFromOutcome::Kind::Eof:
                co_return ReadResult{outcome.bytes, true};
            case zbytes::ReadFromOutcome::Kind::Full:
                co_return ReadResult{outcome.bytes, false};
            case zbytes::ReadFromOutcome::Kind::WouldBlock:
                // The read that would block marked the socket drained.
                if (outcome.bytes != 0) {
                    co_return ReadResult{outcome.bytes, false};
                }
                break;
        }
    }
}

Task<common::IoResult<std::size_t>> write_list_state(detail::TcpStateRef state, zbytes::BytesList& list) {
    if (list.is_empty()) {
        co_return std::size_t{0};
    }
    while (true) {
        common::IoResult<std::size_t> written;
        {
            std::array<iovec, kMaxWriteChunks> slices{};
            const std::size_t count = list.chunks().fill_io_slices(slices, kMaxWriteChunks);
            written = writev_fd(*state, std::span(slices.data(), count));
        }
        if (written) {
            list.pop_front(*written);
            co_return *written;
        }
        if (written.error().kind() != common::IoErrorKind::WouldBlock) {
            co_return std::unexpected(written.error());
        }
        state->registration.clear_ready(Interest::Write);
        co_await state->registration.ready(Interest::Write);
    }
}

// Whether the socket has a peer: a connect that is still in progress has none.
common::IoResult<bool> has_peer(int fd) {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) == 0) {
        return true;
    }
    if (errno == ENOTCONN) {
        return false;
    }
    return std::unexpected(common::IoError::last_os_error());
}

Task<common::IoResult<TcpStream>> finish_connect(common::IoResult<common::OwnedFd> started,
                                                  common::IoResult<TcpStream> (*adopt)(common::OwnedFd)) {
    if (!started) {
        co_return std::unexpected(started.error());
    }
    auto stream = adopt(std::move(*started));
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    auto handle = stream->readiness_handle();
    while (true) {
        co_await handle.writable();
        auto pending_error = take_error(stream->raw_fd());
        if (!pending_error) {
            co_return std::unexpected(pending_error.error());
        }
        if (*pending_error) {
            co_return std::unexpected(**pending_error);
        }
        // Writable without an error may also be a forced wake-up (a network change marks
        // every registration ready): only a socket with a peer has finished connecting.
        auto connected = has_peer(stream->raw_fd());
        if (!connected) {
            co_return std::unexpected(connected.error());
        }
        if (*connected) {
            co_return std::move(*stream);
        }
        handle.clear_writeiness();
    }
}

}  // namespace

Task<common::IoResult<ReadResult>> TcpReadOps::read_into(zbytes::BytesListWriter& writer) const {
    return read_into_state(state_, writer);
}

void TcpReadOps::clear_readiness() const { state_->registration.clear_ready(Interest::Read); }

Task<common::IoResult<std::size_t>> TcpWriteOps::write_bytes_list(zbytes::BytesList& list) const {
    return write_list_state(state_, list);
}

common::IoResult<void> TcpWriteOps::shutdown_write() const {
    if (::shutdown(state_->fd.get(), SHUT_WR) != 0) {
        return std::unexpected(common::IoError::last_os_error());
    }
    return {};
}

void TcpWriteOps::reset() const {
    // With a zero linger time the final close sends RST instead of FIN. Disconnecting
    // (AF_UNSPEC) sends that reset at once while the descriptor stays valid for the other
    // handles; their waits are woken by the hang-up and then fail.
    const linger abortive{1, 0};
    ::setsockopt(state_->fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    sockaddr disconnect{};
    disconnect.sa_family = AF_UNSPEC;
    ::connect(state_->fd.get(), &disconnect, sizeof disconnect);
}

void TcpWriteOps::clear_writeiness() const { state_->registration.clear_ready(Interest::Write); }

common::IoResult<std::size_t> TcpStreamIo::read(std::span<std::uint8_t> buffer) const { return read_fd(*state_, buffer); }

common::IoResult<std::size_t> TcpStreamIo::read_vectored(std::span<const iovec> buffers) const {
    return read_socket(*state_, buffers);
}

common::IoResult<std::size_t> TcpStreamIo::write(std::span<const std::uint8_t> bytes) const {
    const iovec one{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    return writev_fd(*state_, std::span(&one, 1));
}

common::IoResult<std::size_t> TcpStreamIo::write_vectored(std::span<const iovec> buffers) const {
    return writev_fd(*state_, buffers);
}

common::IoResult<SocketAddr> TcpStreamIo::local_addr() const { return runtime::local_addr(state_->fd.get()); }

common::IoResult<void> TcpStreamIo::shutdown() const { return TcpWriteHalf(state_).shutdown_write(); }

void TcpReadinessHandle::clear_readiness() const { state_->registration.clear_ready(Interest::Read); }
void TcpReadinessHandle::clear_writeiness() const { state_->registration.clear_ready(Interest::Write); }

TcpReadAdapter::TcpReadAdapter(const TcpReadHalf& half) : state_(half.state_) {}

common::IoResult<std::size_t> TcpReadAdapter::read(std::span<std::uint8_t> buffer) { return read_fd(*state_, buffer); }

common::IoResult<std::size_t> TcpReadAdapter::read_vectored(std::span<const iovec> buffers) {
    return read_socket(*state_, buffers);
}

common::IoResult<TcpStream> TcpStream::adopt(common::OwnedFd fd) {
    auto registration = Registration::register_fd(fd.get());
    if (!registration) {
        fatal(fmt::format("failed to register tcp socket: {}", registration.error().to_string()));
    }
    return TcpStream(std::make_shared<detail::TcpState>(std::move(fd), std::move(*registration)));
}

common::IoResult<TcpStream> TcpStream::try_from_std(common::OwnedFd fd) {
    if (auto configured = configure_tcp_socket(fd.get()); !configured) {
        return std::unexpected(configured.error());
    }
    if (auto nonblocking = set_nonblocking(fd.get()); !nonblocking) {
        return std::unexpected(common::IoError(nonblocking.error().kind(),
                                               fmt::format("set tcp nonblocking failed: {}", nonblocking.error().to_string())));
    }
    return adopt(std::move(fd));
}

TcpStream TcpStream::from(common::OwnedFd fd) {
    auto stream = try_from_std(std::move(fd));
    if (!stream) {
        fatal("std tcp stream should be configured for runtime use");
    }
    return std::move(*stream);
}

Task<common::IoResult<TcpStream>> TcpStream::connect_async(SocketAddr address) {
    return finish_connect(runtime::connect(address), &TcpStream::adopt);
}

common::IoResult<SocketAddr> TcpStream::local_addr() const { return into_io_handle().local_addr(); }

}  // namespace runtime
