// Throughput of filling a direction buffer from a socket with the TUN writer's chunk plan
// (1,320-byte segments, six per read, 80 bytes of headroom) and draining it again.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <vector>

#include "zbytes/bytes_list_writer.hpp"

namespace {

class FdReader : public zbytes::Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    common::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        return result(::read(fd_, buffer.data(), buffer.size()));
    }
    common::IoResult<std::size_t> read_vectored(std::span<const iovec> buffers) override {
        return result(::readv(fd_, buffers.data(), static_cast<int>(buffers.size())));
    }

private:
    static common::IoResult<std::size_t> result(ssize_t n) {
        // Only negative results become errors; 0, the end of the stream, is passed on as a
        // successful read of no bytes.
        if (n < 0) {
            return common::io_fail_errno(errno);
        }
        return static_cast<std::size_t>(n);
    }
    int fd_;
};

void BM_ReadFromSocket(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    FdReader reader(fds[0]);
    // 15,840 bytes is twelve 1,320-byte segments, or two full reads of six, and matches the
    // largest payload below.
    zbytes::BytesListWriter writer(15840);
    writer.set_plan({.segment_size = 1320, .segments_per_read = 6, .headroom = 80});
    for (auto _ : state) {
        // The same thread writes and then reads, so the whole payload must fit in the socket's
        // buffer. The socket is non-blocking, so a payload that doesn't fit gives a short or
        // failed write and ends the run instead of hanging.
        if (::write(fds[1], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
            state.SkipWithError("write failed");
            break;
        }
        // One read takes at most 6 × 1,320 = 7,920 bytes, so the largest payload needs at least
        // two passes. Dropping everything after each pass empties the list for the next.
        for (std::size_t got = 0; got < payload.size();) {
            got += writer.read_from(reader).bytes;
            writer.list().pop_front(writer.len());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    ::close(fds[0]);
    ::close(fds[1]);
}
// The sizes are one segment, one full read and two full reads.
BENCHMARK(BM_ReadFromSocket)->Arg(1320)->Arg(7920)->Arg(15840);

}  // namespace

BENCHMARK_MAIN();
