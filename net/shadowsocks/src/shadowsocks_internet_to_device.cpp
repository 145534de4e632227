// The decrypting stage of the Shadowsocks outbound (internet to device).

#include <algorithm>

#include "net/shadowsocks/obfs_http.hpp"
#include "net/shadowsocks/shadowsocks_stages.hpp"

namespace net::shadowsocks {

namespace {

using common::IoErrorKind;
using runtime::SinkNode;
using runtime::Task;

// Room for a whole number of full-size chunks. decode() opens a chunk only when it fits entirely,
// so an emptied output buffer has space for whatever length passes the kMaxPayload check.
constexpr std::size_t kOutputLimit = kChunksPerWrite * kMaxPayload;

common::IoError truncated(std::string text) { return common::IoError(IoErrorKind::UnexpectedEof, std::move(text)); }

}  // namespace

// The master key depends only on the password and is derived once here. The key that opens the
// stream also needs the server's salt, so decode() creates it when those bytes arrive.
common::IoResult<std::unique_ptr<ShadowsocksClientInternetToDeviceSinkStage>>
ShadowsocksClientInternetToDeviceSinkStage::create(const ShadowsocksEndpoint& endpoint) {
    auto master_key = derive_master_key(endpoint.password.view());
    if (!master_key) {
        return std::unexpected(std::move(master_key.error()));
    }
    return std::unique_ptr<ShadowsocksClientInternetToDeviceSinkStage>(
        new ShadowsocksClientInternetToDeviceSinkStage(*master_key, endpoint.obfs));
}

ShadowsocksClientInternetToDeviceSinkStage::ShadowsocksClientInternetToDeviceSinkStage(const Key& master_key, bool obfs)
    : master_key_(master_key),
      obfs_state_(obfs ? ObfsState::ResponseHeaderExpected : ObfsState::NoObfuscation),
      output_(kOutputLimit) {}

// Moves the read offset without shifting memory; take_raw() removes the used prefix later. The
// caller must not pass more than raw() holds: the reset relies on the offset landing exactly on
// the end.
void ShadowsocksClientInternetToDeviceSinkStage::consume_raw(std::size_t n) noexcept {
    raw_start_ += n;
    if (raw_start_ == raw_.size()) {
        raw_.clear();
        raw_start_ = 0;
    }
}

std::size_t ShadowsocksClientInternetToDeviceSinkStage::take_raw(zbytes::BytesList& list) {
    // Dropping the used prefix first makes raw_.size() the count of unread bytes, which is what
    // kRawLimit is compared with below. It also moves the data, so a span obtained from raw()
    // earlier is no longer valid.
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_start_));
    raw_start_ = 0;
    std::size_t moved = 0;
    while (!list.is_empty() && raw_.size() < kRawLimit) {
        std::size_t n = 0;
        {
            // The inner scope ends the borrowed view of the front chunk before pop_front changes
            // the list.
            const auto front = list.front();
            const auto window = front.value()->as_slice();
            n = std::min(window.size(), kRawLimit - raw_.size());
            raw_.insert(raw_.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
        }
        list.pop_front(n);
        moved += n;
    }
    return moved;
}

// Opens one payload of n bytes plus its tag from the front of the unread bytes. The caller must
// have checked that both are present, and it consumes them only after success.
common::IoResult<void> ShadowsocksClientInternetToDeviceSinkStage::open_payload(std::size_t n) {
    const std::span<std::uint8_t> sealed = std::span(raw_).subspan(raw_start_, n + kTagLen);
    const zbytes::ChunkPlan& plan = output_.plan();
    if (plan.segment_size) {
        // Opened in place, then cut into the client side's segments.
        if (auto opened = opening_key_->open(sealed, sealed.first(n)); !opened) {
            return opened;
        }
        output_.write(sealed.first(n));
        return {};
    }
    // Without a segment size the plaintext is opened straight into its own chunk, which saves the
    // copy made by the branch above.
    zbytes::Bytes chunk = zbytes::Bytes::with_reserve(n, plan);
    if (auto opened = opening_key_->open(sealed, chunk.as_mut_slice()); !opened) {
        return opened;
    }
    // The caller checked that `output_` has room for all n bytes.
    output_.list().push(std::move(chunk));
    return {};
}

// Opens as much as the raw bytes and the output room allow, and keeps its position in members so
// that the next call resumes there. Running short of input is a normal return unless at_end is
// set, when leftovers become an UnexpectedEof error.
common::IoResult<void> ShadowsocksClientInternetToDeviceSinkStage::decode(bool at_end) {
    // The body completes at most once per stream: it either returns to wait for bytes or sets the
    // key.
    while (!opening_key_) {
        if (obfs_state_ == ObfsState::ResponseHeaderExpected) {
            auto header_len = obfs_reader_.header_len(raw(), at_end);
            if (!header_len) {
                return std::unexpected(std::move(header_len.error()));
            }
            if (!*header_len) {
                return {};
            }
            consume_raw(**header_len);
            // Recorded before the salt is checked, because the salt may come in a later read and
            // the header must not be looked for again.
            obfs_state_ = ObfsState::ResponseHeaderConsumed;
        }
        if (raw().size() < kSaltLen) {
            // An end with no bytes at all is accepted here; only a partly received salt counts as
            // truncation.
            if (at_end && !raw().empty()) {
                return std::unexpected(truncated("truncated shadowsocks salt"));
            }
            return {};
        }
        Salt salt{};
        std::copy_n(raw().begin(), kSaltLen, salt.begin());
        auto subkey = derive_subkey(master_key_, salt);
        if (!subkey) {
            return std::unexpected(std::move(subkey.error()));
        }
        auto cipher = AeadCipher::create(*subkey, AeadCipher::Mode::Open);
        if (!cipher) {
            return std::unexpected(std::move(cipher.error()));
        }
        opening_key_.emplace(std::move(*cipher));
        consume_raw(kSaltLen);
    }
    for (;;) {
        if (!expected_payload_) {
            if (raw().size() < kSealedLengthLen) {
                break;
            }
            std::array<std::uint8_t, kLengthRecordLen> length{};
            // A length record may be opened only once, since the protocol's nonce advances with
            // each opened record. The result is therefore kept in expected_payload_ while the
            // payload is still on its way.
            if (auto opened = opening_key_->open(raw().first(kSealedLengthLen), length); !opened) {
                return opened;
            }
            // Big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300. A length of 0 passes the check
            // too, and its tag must still arrive and be opened.
            const std::size_t n = static_cast<std::size_t>(length[0]) << 8 | length[1];
            if (n > kMaxPayload) {
                return std::unexpected(common::IoError(IoErrorKind::InvalidData, "invalid shadowsocks payload length"));
            }
            consume_raw(kSealedLengthLen);
            expected_payload_ = n;
        }
        const std::size_t n = *expected_payload_;
        // Stops for a full output as well as for missing input. In both cases expected_payload_
        // stays set, so the next call goes straight to the payload.
        if (output_.remaining() < n || raw().size() < n + kTagLen) {
            break;
        }
        if (auto opened = open_payload(n); !opened) {
            return opened;
        }
        consume_raw(n + kTagLen);
        expected_payload_.reset();
    }
    // A length without its payload is a cut stream even when no raw bytes are left. A chunk
    // waiting only for output room would look the same, so at_end may be passed only once the
    // output has been drained.
    if (at_end && (expected_payload_ || !raw().empty())) {
        return std::unexpected(truncated("truncated shadowsocks tcp chunk"));
    }
    return {};
}

// Success doesn't mean that everything was delivered: the next sink may take just a part, and the
// rest stays in output_. Callers check output_ again afterwards.
Task<common::IoResult<void>> ShadowsocksClientInternetToDeviceSinkStage::push_output(SinkNode* next) {
    if (output_.is_empty()) {
        co_return common::IoResult<void>{};
    }
    auto written = co_await SinkNode::write_to_next(next, output_.list());
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return common::IoResult<void>{};
}

// The result counts the encrypted bytes taken from the list, not the plaintext delivered. Bytes
// counted here may still wait in raw_ or output_ for a later write, flush or shutdown.
Task<common::IoResult<std::size_t>> ShadowsocksClientInternetToDeviceSinkStage::write(zbytes::BytesList& list,
                                                                                      SinkNode* next) {
    if (next == nullptr) {
        co_return std::unexpected(missing_downstream_sink());
    }
    if (!output_.is_empty()) {
        if (auto pushed = co_await push_output(next); !pushed) {
            co_return std::unexpected(std::move(pushed.error()));
        }
        if (!output_.is_empty()) {
            // The client side is still behind, so nothing is taken from the list and the backlog
            // can't grow.
            co_return 0;
        }
    }
    std::size_t moved = 0;
    for (;;) {
        // As much as the limit allows is taken before opening, so that several chunks reach
        // the client in one write.
        if (!list.is_empty() && raw().size() < kRawLimit) {
            moved += take_raw(list);
        }
        if (auto decoded = decode(false); !decoded) {
            co_return std::unexpected(std::move(decoded.error()));
        }
        // Nothing was opened, so more input is the only way forward. If decode() used up a header
        // or salt and the list has more, the loop goes round again; otherwise the call ends.
        if (output_.is_empty()) {
            if (list.is_empty() || raw().size() >= kRawLimit) {
                break;
            }
            continue;
        }
        if (auto pushed = co_await push_output(next); !pushed) {
            co_return std::unexpected(std::move(pushed.error()));
        }
        // After a complete push the loop runs again even with an empty list, because decode() may
        // have stopped only for lack of output room.
        if (!output_.is_empty()) {
            break;
        }
    }
    co_return moved;
}

Task<common::IoResult<void>> ShadowsocksClientInternetToDeviceSinkStage::flush(SinkNode* next) {
    if (next == nullptr) {
        if (has_pending_work()) {
            co_return std::unexpected(missing_downstream_sink());
        }
        co_return common::IoResult<void>{};
    }
    // Chunks held back by a full output may be openable by now. An incomplete chunk is no error
    // here, as the stream goes on.
    if (auto decoded = decode(false); !decoded) {
        co_return std::unexpected(std::move(decoded.error()));
    }
    co_return co_await push_output(next);
}

Task<common::IoResult<void>> ShadowsocksClientInternetToDeviceSinkStage::shutdown(std::optional<common::IoError> error,
                                                                                  SinkNode* next) {
    // An error from upstream is passed on at once, without opening or delivering what is still
    // buffered.
    if (error) {
        co_return co_await SinkNode::shutdown_next(next, std::move(error));
    }
    if (next == nullptr) {
        co_return std::unexpected(missing_downstream_sink());
    }
    // Everything that can still be opened reaches the client before the end is judged.
    common::IoResult<void> finished;
    for (;;) {
        finished = decode(false);
        if (!finished || output_.is_empty()) {
            break;
        }
        finished = co_await push_output(next);
        if (!finished) {
            break;
        }
    }
    if (finished) {
        // The output is empty at this point, so whatever remains unopened is really incomplete.
        finished = decode(true);
    }
    // A stream cut short must not look complete to the client: its side is ended with the error.
    std::optional<common::IoError> failure;
    if (!finished) {
        failure = finished.error().copy();
    }
    auto shut = co_await SinkNode::shutdown_next(next, std::move(failure));
    // The stream's own failure takes precedence over the result of shutting down the next sink. It
    // was copied above because it's needed both there and here.
    if (!finished) {
        co_return finished;
    }
    co_return shut;
}

// Tells whether a flush could get further, by following decode()'s steps over a span without
// consuming anything. Incomplete input gives false, since only more bytes would help.
bool ShadowsocksClientInternetToDeviceSinkStage::has_pending_work() const {
    if (!output_.is_empty()) {
        return true;
    }
    if (output_.remaining() == 0) {
        return false;
    }
    std::span<const std::uint8_t> rest = raw();
    bool expecting_length = !expected_payload_;
    if (!opening_key_) {
        if (obfs_state_ == ObfsState::ResponseHeaderExpected) {
            // A copy, so the question leaves the reader as it was (and scans only new bytes).
            ObfsHttpResponseReader reader = obfs_reader_;
            auto header_len = reader.header_len(rest, false);
            if (!header_len) {
                // A bad header counts as work, so that a flush is made and reports the error.
                return true;
            }
            if (!*header_len) {
                return false;
            }
            rest = rest.subspan(**header_len);
        }
        if (rest.size() <= kSaltLen) {
            // Exactly one salt is enough to create the key, though it yields no output yet.
            return rest.size() == kSaltLen;
        }
        rest = rest.subspan(kSaltLen);
        expecting_length = true;
    }
    if (expecting_length) {
        return rest.size() >= kSealedLengthLen;
    }
    return output_.remaining() >= *expected_payload_ && rest.size() >= *expected_payload_ + kTagLen;
}

void ShadowsocksClientInternetToDeviceSinkStage::set_downstream_probe(const runtime::StageProbe& probe) {
    // The plan's segment size decides which way open_payload() produces its chunks.
    output_.set_plan(probe.chunk_plan());
}

runtime::StageProbe ShadowsocksClientInternetToDeviceSinkStage::prepare() {
    // The server's bytes are read from a socket in large reads; the client side's hints
    // shape the opened output only.
    runtime::StageProbe own;
    own.buffer_multiplier = runtime::kSocketSinkBufferMultiplier;
    own.merge_downstream = false;
    return own;
}

}  // namespace net::shadowsocks
