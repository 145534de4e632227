#pragma once
// The runtime TCP stream: one connected, nonblocking socket registered with the runtime of
// the thread that adopted it. Every handle (the stream, its halves, the synchronous views)
// shares one state; when the last handle goes, the socket leaves the poller and is closed.
// All handles belong to the thread that created the stream.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/error.hpp"
#include "runtime/registration.hpp"
#include "runtime/io/socket_wrap.hpp"
#include "runtime/task.hpp"
#include "zbytes/bytes_list.hpp"
#include "zbytes/bytes_list_writer.hpp"
#include "zbytes/reader.hpp"

namespace runtime {

namespace detail {

struct TcpState {
    TcpState(common::OwnedFd socket, Registration reg) : fd(std::move(socket)), registration(std::move(reg)) {}

    // Declared before the registration: the socket leaves the poller before it is closed.
    common::OwnedFd fd;
    Registration registration;
    // The last read emptied the receive queue: it would block, or, called for by a poller
    // event, it came back short before any hang-up. Until the poller reports the socket
    // readable again, every read answers would-block without asking the kernel. (After a hang-up a short read proves nothing:
    // the end of stream behind the data raises no new event, so reads go on to meet it.)
    bool read_drained = false;
};

using TcpStateRef = std::shared_ptr<TcpState>;

}  // namespace detail

// Result of one read into a direction buffer.
struct ReadResult {
    std::size_t bytes = 0;
    bool eof = false;
};

// Read-side operations shared by the stream and its read half.
class TcpReadOps {
public:
    // Reads into `writer` until something was added, the end was seen or an error occurred;
    // waits for read readiness while the socket has nothing. `writer` must outlive the task.
    Task<common::IoResult<ReadResult>> read_into(zbytes::BytesListWriter& writer) const;
    void clear_readiness() const;

protected:
    friend class TcpReadAdapter;
    explicit TcpReadOps(detail::TcpStateRef state) : state_(std::move(state)) {}
    detail::TcpStateRef state_;
};

// Write-side operations shared by the stream and its write half.
class TcpWriteOps {
public:
    // One vectored write of the first (at most 16) chunks, waiting for write readiness while
    // the socket is full; the written bytes are removed from `list`, which must outlive the task.
    Task<common::IoResult<std::size_t>> write_bytes_list(zbytes::BytesList& list) const;
    // Orderly end of the sending direction (FIN).
    common::IoResult<void> shutdown_write() const;
    // Abortive end: the peer gets a reset (RST) now and unsent bytes are dropped; the
    // descriptor stays open (and registered) until the last handle goes.
    void reset() const;
    void clear_writeiness() const;

protected:
    explicit TcpWriteOps(detail::TcpStateRef state) : state_(std::move(state)) {}
    detail::TcpStateRef state_;
};

class TcpReadHalf : public TcpReadOps {
public:
    explicit TcpReadHalf(detail::TcpStateRef state) : TcpReadOps(std::move(state)) {}
};

class TcpWriteHalf : public TcpWriteOps {
public:
    explicit TcpWriteHalf(detail::TcpStateRef state) : TcpWriteOps(std::move(state)) {}
};

// Synchronous view for the TLS library: plain calls on the socket; would-block comes back
// as an error of that kind.
class TcpStreamIo {
public:
    explicit TcpStreamIo(detail::TcpStateRef state) : state_(std::move(state)) {}

    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) const;
    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) const;
    common::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) const;
    common::IoResult<std::size_t> write_vectored(std::span<const iovec> buffers) const;
    common::IoResult<SocketAddr> local_addr() const;
    common::IoResult<void> shutdown() const;

private:
    detail::TcpStateRef state_;
};

// Lets a stage that drives `TcpStreamIo` clear and await readiness.
class TcpReadinessHandle {
public:
    explicit TcpReadinessHandle(detail::TcpStateRef state) : state_(std::move(state)) {}

    void clear_readiness() const;
    void clear_writeiness() const;
    Readiness readable() const noexcept { return state_->registration.ready(Interest::Read); }
    Readiness writable() const noexcept { return state_->registration.ready(Interest::Write); }

private:
    detail::TcpStateRef state_;
};

// Synchronous reads over a read half, for parsers; would-block comes back as an error.
class TcpReadAdapter final : public zbytes::Reader {
public:
    explicit TcpReadAdapter(const TcpReadHalf& half);

    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) override;

private:
    detail::TcpStateRef state_;
};

class TcpStream : public TcpReadOps, public TcpWriteOps {
public:
    // Adopts a connected socket: keep-alive, no-delay, nonblocking, registered with this
    // thread's runtime. On failure the descriptor is closed.
    static common::IoResult<TcpStream> try_from_std(common::OwnedFd fd);
    // The same; a failure ends the process.
    static TcpStream from(common::OwnedFd fd);
    // Connects (bound to the upstream interface) and waits until the connect has finished.
    static Task<common::IoResult<TcpStream>> connect_async(SocketAddr address);

    std::pair<TcpReadHalf, TcpWriteHalf> split() const {
        return {TcpReadHalf(TcpReadOps::state_), TcpWriteHalf(TcpReadOps::state_)};
    }
    TcpStreamIo into_io_handle() const { return TcpStreamIo(TcpReadOps::state_); }
    TcpReadinessHandle readiness_handle() const { return TcpReadinessHandle(TcpReadOps::state_); }
    common::IoResult<SocketAddr> local_addr() const;
    int raw_fd() const noexcept { return TcpReadOps::state_->fd.get(); }

private:
    explicit TcpStream(detail::TcpStateRef state) : TcpReadOps(state), TcpWriteOps(std::move(state)) {}
    // Registers an already configured nonblocking socket.
    static common::IoResult<TcpStream> adopt(common::OwnedFd fd);
};

}  // namespace runtime
