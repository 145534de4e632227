/*
 * Lets the TLS library read and write an engine TCP stream through a BIO. Each BIO owns a
 * StreamBioState, which the callbacks find through the BIO's data pointer. A callback can only
 * return an int, so `finish` keeps the full stream error in that state and `take_stream_error`
 * hands it over afterwards. With gathering on, written records collect in `held`; they go to the
 * socket on `push_held` or ahead of the next direct write.
 */
#include "net/tls/tls_bio.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "runtime/fatal.hpp"

namespace net::tls {

namespace {

struct StreamBioState {
    explicit StreamBioState(runtime::TcpStreamIo stream) : io(std::move(stream)) {}
    runtime::TcpStreamIo io;
    std::optional<common::IoError> last_error;
    bool gathering = false;
    // Records not yet written, from `held_start` on. Freed once written: an idle connection
    // keeps no buffer.
    std::vector<std::uint8_t> held;
    std::size_t held_start = 0;

    std::size_t held_len() const noexcept { return held.size() - held_start; }
    // Makes one write attempt; a short write counts as would-block, so success means nothing is
    // left. With 50000 bytes held and 20000 taken, `held_start` becomes 20000 and the next call
    // goes on with the other 30000.
    common::IoResult<void> push_held() {
        if (held_len() == 0) return {};
        auto written = io.write(std::span(held).subspan(held_start));
        if (!written) return std::unexpected(std::move(written.error()));
        held_start += *written;
        if (held_len() != 0) {
            return common::io_fail(common::IoErrorKind::WouldBlock, "tls records still held");
        }
        held = {};
        held_start = 0;
        return {};
    }
};

StreamBioState& state_of(BIO* bio) { return *static_cast<StreamBioState*>(BIO_get_data(bio)); }

// Turns a stream result into the BIO convention: a count, or -1 with the error kept (and
// the retry flag for the given direction when the socket would block).
int finish(BIO* bio, common::IoResult<std::size_t> result, void (*set_retry)(BIO*)) {
    if (result) {
        return static_cast<int>(*result);
    }
    // The retry flag makes SSL_get_error answer WANT_READ or WANT_WRITE; without it the same -1
    // would count as a failed system call.
    if (result.error().kind() == common::IoErrorKind::WouldBlock) {
        set_retry(bio);
    }
    state_of(bio).last_error = std::move(result.error());
    return -1;
}

void set_retry_read(BIO* bio) { BIO_set_retry_read(bio); }
void set_retry_write(BIO* bio) { BIO_set_retry_write(bio); }

int stream_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    StreamBioState& state = state_of(bio);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
    // Takes all the bytes without touching the socket, so sealing cannot block halfway through a
    // batch.
    if (state.gathering) {
        state.held.insert(state.held.end(), bytes.begin(), bytes.end());
        return length;
    }
    // Older records must leave first, since the peer decrypts them in sequence. On failure nothing
    // of `data` was taken, and the library offers it again.
    if (auto pushed = state.push_held(); !pushed) {
        return finish(bio, std::unexpected(std::move(pushed.error())), set_retry_write);
    }
    return finish(bio, state.io.write(bytes), set_retry_write);
}

int stream_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    const std::span bytes(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(length));
    return finish(bio, state_of(bio).io.read(bytes), set_retry_read);
}

int stream_puts(BIO* bio, const char* text) {
    return stream_write(bio, text, static_cast<int>(std::min<std::size_t>(std::strlen(text), INT_MAX)));
}

long stream_ctrl(BIO*, int command, long, void*) {
    // The socket buffers nothing of its own, so a flush has nothing to do; nothing else is
    // supported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int stream_create(BIO* bio) {
    // Stays uninitialised until new_stream_bio has attached the state, as the read and write
    // callbacks use it unchecked.
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

int stream_destroy(BIO* bio) {
    delete static_cast<StreamBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

const BIO_METHOD* stream_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvo tcp stream");
        if (m == nullptr || BIO_meth_set_write(m, stream_write) != 1 || BIO_meth_set_read(m, stream_read) != 1 ||
            BIO_meth_set_puts(m, stream_puts) != 1 || BIO_meth_set_ctrl(m, stream_ctrl) != 1 ||
            BIO_meth_set_create(m, stream_create) != 1 || BIO_meth_set_destroy(m, stream_destroy) != 1) {
            runtime::fatal("failed to create the tcp stream bio method");
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO* new_stream_bio(runtime::TcpStreamIo io) {
    BIO* bio = BIO_new(stream_method());
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, new StreamBioState(std::move(io)));
    BIO_set_init(bio, 1);
    return bio;
}

// Clears the error as it hands it out, so that one failure is not blamed on a later call.
std::optional<common::IoError> take_stream_error(BIO* bio) {
    auto* state = static_cast<StreamBioState*>(BIO_get_data(bio));
    if (state == nullptr) return std::nullopt;
    return std::exchange(state->last_error, std::nullopt);
}

void set_gathering(BIO* bio, bool on) { state_of(bio).gathering = on; }

std::size_t held_bytes(BIO* bio) { return state_of(bio).held_len(); }

common::IoResult<void> push_held(BIO* bio) { return state_of(bio).push_held(); }

}  // namespace net::tls
