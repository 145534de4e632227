// The encrypting stage of the Shadowsocks outbound (device to internet).

#include <algorithm>

#include "net/shadowsocks/obfs_http.hpp"
#include "net/shadowsocks/shadowsocks_address.hpp"
#include "net/shadowsocks/shadowsocks_stages.hpp"
#include "zbytes/bytes_writer.hpp"

namespace net::shadowsocks {

namespace {

using common::IoErrorKind;
using runtime::SinkNode;
using runtime::Task;

// What sealing adds to a payload: the sealed length record and the payload's tag.
constexpr std::size_t kPieceOverhead = kSealedLengthLen + kTagLen;

// Zero counts as one digit; 9 gives 1, 10 gives 2 and 1050 gives 4. write uses it to foresee the
// width of Content-Length before the header exists.
std::size_t decimal_digits(std::size_t n) noexcept {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) {
        ++digits;
    }
    return digits;
}

// The optional must hold an error. It is emptied here, so a stored error is reported once.
std::unexpected<common::IoError> take_error(std::optional<common::IoError>& error) {
    std::unexpected<common::IoError> out(std::move(*error));
    error.reset();
    return out;
}

}  // namespace

common::IoError missing_downstream_sink() {
    return common::IoError(IoErrorKind::BrokenPipe, "shadowsocks downstream sink is required");
}

common::IoResult<std::unique_ptr<ShadowsocksClientDeviceToInternetSinkStage>>
ShadowsocksClientDeviceToInternetSinkStage::create(const ShadowsocksEndpoint& endpoint, ProxyConnectParam target) {
    auto salt = random_salt();
    if (!salt) {
        return std::unexpected(std::move(salt.error()));
    }
    return create_with_salt(endpoint, std::move(target), *salt);
}

common::IoResult<std::unique_ptr<ShadowsocksClientDeviceToInternetSinkStage>>
ShadowsocksClientDeviceToInternetSinkStage::create_with_salt(const ShadowsocksEndpoint& endpoint,
                                                             ProxyConnectParam target, const Salt& salt) {
    auto master_key = derive_master_key(endpoint.password.view());
    if (!master_key) {
        return std::unexpected(std::move(master_key.error()));
    }
    // The subkey comes from the same salt that seal_piece later sends in clear, so the server can
    // derive the same key.
    auto subkey = derive_subkey(*master_key, salt);
    if (!subkey) {
        return std::unexpected(std::move(subkey.error()));
    }
    auto sealing_key = AeadCipher::create(*subkey, AeadCipher::Mode::Seal);
    if (!sealing_key) {
        return std::unexpected(std::move(sealing_key.error()));
    }
    std::optional<std::string> obfs_host;
    if (endpoint.obfs) {
        obfs_host = endpoint.obfs_host.empty() ? endpoint.server.str() : endpoint.obfs_host.str();
    }
    return std::unique_ptr<ShadowsocksClientDeviceToInternetSinkStage>(new ShadowsocksClientDeviceToInternetSinkStage(
        std::move(*sealing_key), salt, std::move(obfs_host), std::move(target)));
}

ShadowsocksClientDeviceToInternetSinkStage::ShadowsocksClientDeviceToInternetSinkStage(
    AeadCipher sealing_key, const Salt& salt, std::optional<std::string> obfs_request_host, ProxyConnectParam target)
    : sealing_key_(std::move(sealing_key)),
      salt_(salt),
      obfs_request_host_(std::move(obfs_request_host)),
      target_(std::move(target)),
      pending_(kPendingLimit) {}

zbytes::BytesList ShadowsocksClientDeviceToInternetSinkStage::shaped(zbytes::Bytes bytes) const {
    if (!downstream_probe_.segment_size) {
        return zbytes::BytesList(std::move(bytes));
    }
    zbytes::BytesWriter writer(downstream_probe_.chunk_plan());
    writer.write(bytes.as_slice());
    return std::move(writer).consume();
}

common::IoResult<zbytes::BytesList> ShadowsocksClientDeviceToInternetSinkStage::seal_piece(
    std::span<const std::uint8_t> payload) {
    // The length record has two bytes. Both callers stay below this: write cuts pieces at
    // kMaxPayload, and an encoded address has at most 1 + 1 + 255 + 2 = 259 bytes.
    if (payload.size() > 0xFFFF) {
        return std::unexpected(common::IoError(IoErrorKind::InvalidInput, "shadowsocks chunk too large"));
    }
    const std::size_t salt_len = salt_sent_ ? 0 : kSaltLen;
    // One buffer for the piece, with the room the stages below want around it.
    const zbytes::ChunkPlan room{std::nullopt, std::nullopt, downstream_probe_.headroom, downstream_probe_.tailroom};
    // For an IPv4 target the first piece takes 16 salt + 7 address + 34 overhead = 57 bytes; later
    // pieces drop the salt.
    zbytes::Bytes buffer = zbytes::Bytes::with_reserve(salt_len + payload.size() + kPieceOverhead, room);
    std::span<std::uint8_t> out = buffer.as_mut_slice();
    std::copy(salt_.begin(), salt_.begin() + static_cast<std::ptrdiff_t>(salt_len), out.begin());
    salt_sent_ = true;
    const std::array<std::uint8_t, kLengthRecordLen> length = {static_cast<std::uint8_t>(payload.size() >> 8),
                                                               static_cast<std::uint8_t>(payload.size() & 0xFF)};
    // Two nonces go into each piece: the first piece uses 0 for the length and 1 for the payload,
    // the next 2 and 3. Swapping the calls would break opening at the server.
    if (auto sealed = sealing_key_.seal(length, out.subspan(salt_len, kSealedLengthLen)); !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    if (auto sealed = sealing_key_.seal(payload, out.subspan(salt_len + kSealedLengthLen)); !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    return shaped(std::move(buffer));
}

void ShadowsocksClientDeviceToInternetSinkStage::add_obfs_request(zbytes::BytesList& sealed) {
    if (!obfs_request_host_ || obfs_request_sent_) {
        return;
    }
    // Content-Length covers this first piece alone, so it is taken before the header is put in
    // front. Later pieces follow without a header.
    const std::string header = obfs_http_request_header(*obfs_request_host_, sealed.len());
    const zbytes::ChunkPlan room{std::nullopt, std::nullopt, downstream_probe_.headroom, downstream_probe_.tailroom};
    zbytes::Bytes buffer = zbytes::Bytes::with_reserve(header.size(), room);
    std::copy(header.begin(), header.end(), buffer.as_mut_slice().begin());
    zbytes::BytesList out = shaped(std::move(buffer));
    out.append(std::move(sealed));
    sealed = std::move(out);
    obfs_request_sent_ = true;
}

// Nothing is returned from here, so a failure is kept in error_ until push_pending or write hands
// it out. The bytes are only queued; no sink is needed yet.
void ShadowsocksClientDeviceToInternetSinkStage::queue_first_flight() {
    auto address = encode_target_address(target_);
    if (!address) {
        error_ = std::move(address.error());
        return;
    }
    auto sealed = seal_piece(*address);
    if (!sealed) {
        error_ = std::move(sealed.error());
        return;
    }
    add_obfs_request(*sealed);
    if (sealed->len() > pending_.remaining()) {
        error_ = common::IoError(IoErrorKind::WriteZero, "shadowsocks initial payload exceeds pending writer capacity");
        return;
    }
    pending_.list().append(std::move(*sealed));
}

// A stored error goes first, then an empty queue succeeds even without a next sink. Success does
// not mean that all was taken: bytes may remain in pending_, so write looks at it again
// afterwards.
Task<common::IoResult<void>> ShadowsocksClientDeviceToInternetSinkStage::push_pending(SinkNode* next) {
    if (error_) {
        co_return take_error(error_);
    }
    if (pending_.is_empty()) {
        co_return common::IoResult<void>{};
    }
    if (next == nullptr) {
        co_return std::unexpected(missing_downstream_sink());
    }
    auto written = co_await SinkNode::write_to_next(next, pending_.list());
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return common::IoResult<void>{};
}

// Returns the count of client bytes taken from list, not of sealed bytes sent. Bytes queued
// earlier, the first flight among them, go out before new ones are sealed, which keeps the stream
// in order.
Task<common::IoResult<std::size_t>> ShadowsocksClientDeviceToInternetSinkStage::write(zbytes::BytesList& list,
                                                                                      SinkNode* next) {
    if (error_) {
        co_return take_error(error_);
    }
    if (pending_.is_empty() && list.is_empty()) {
        co_return 0;
    }
    if (next == nullptr) {
        co_return std::unexpected(missing_downstream_sink());
    }
    if (auto pushed = co_await push_pending(next); !pushed) {
        co_return std::unexpected(std::move(pushed.error()));
    }
    // Earlier bytes are still queued, so nothing is taken and list keeps its bytes for a later
    // call.
    if (error_ || !pending_.is_empty()) {
        co_return 0;
    }
    std::size_t consumed = 0;
    while (!list.is_empty()) {
        // A piece stays within the front buffer: 20000 bytes there go out as 16383 and then 3617,
        // and small buffers are not joined.
        const std::size_t piece = std::min(list.front().value()->len(), kMaxPayload);
        std::size_t estimate = piece + kPieceOverhead + (salt_sent_ ? 0 : kSaltLen);
        if (obfs_request_host_ && !obfs_request_sent_) {
            // The right side is worked out with the old estimate, which is the body length: 1000
            // bytes of payload with the salt make 1050, so four digits.
            estimate += kObfsRequestFixedLen + obfs_request_host_->size() + decimal_digits(estimate);
        }
        // Checked before sealing, because sealing spends nonces and could not be undone.
        if (pending_.remaining() < estimate) {
            break;
        }
        // The lambda limits the life of front, which is gone before pop_front changes the list.
        common::IoResult<zbytes::BytesList> sealed = [&] {
            const auto front = list.front();
            return seal_piece(front.value()->as_slice().first(piece));
        }();
        list.pop_front(piece);
        consumed += piece;
        if (!sealed) {
            co_return std::unexpected(std::move(sealed.error()));
        }
        add_obfs_request(*sealed);
        pending_.list().append(std::move(*sealed));
        if (auto pushed = co_await push_pending(next); !pushed) {
            co_return std::unexpected(std::move(pushed.error()));
        }
        // What was not taken stays queued and already counts as consumed; the next write or a
        // flush sends it.
        if (error_ || !pending_.is_empty()) {
            break;
        }
    }
    co_return consumed;
}

Task<common::IoResult<void>> ShadowsocksClientDeviceToInternetSinkStage::shutdown(std::optional<common::IoError> error,
                                                                                  SinkNode* next) {
    return SinkNode::shutdown_next(next, std::move(error));
}

Task<common::IoResult<void>> ShadowsocksClientDeviceToInternetSinkStage::flush(SinkNode* next) {
    return push_pending(next);
}

// A stored error counts as work, since write or flush still has to hand it out.
bool ShadowsocksClientDeviceToInternetSinkStage::has_pending_work() const {
    return error_.has_value() || !pending_.is_empty();
}

// The address passes through unchanged; the call serves to queue the first flight. It must come
// before the first write, because write does not queue the target address itself, and after
// set_downstream_probe, whose hints shape the buffers. The flag keeps a second call from queueing
// the address again.
runtime::ConnectAddr ShadowsocksClientDeviceToInternetSinkStage::convert_connect_addr(runtime::ConnectAddr addr) {
    if (!address_sent_) {
        address_sent_ = true;
        queue_first_flight();
    }
    return addr;
}

void ShadowsocksClientDeviceToInternetSinkStage::set_downstream_probe(const runtime::StageProbe& probe) {
    downstream_probe_ = probe;
    pending_.set_plan(probe.chunk_plan());
}

runtime::StageProbe ShadowsocksClientDeviceToInternetSinkStage::prepare() {
    // The pieces are already shaped for the stages below; their hints stop here.
    runtime::StageProbe own;
    own.merge_downstream = false;
    return own;
}

}  // namespace net::shadowsocks
