#pragma once
// The Shadowsocks outbound: two sink stages around a plain TCP connection to the server.
//
// `ShadowsocksClientDeviceToInternetSinkStage` sits in front of the connector's write stage.
// When the chain is prepared it queues the first flight (the obfuscation request when asked
// for, the salt and the sealed target address); every later write seals the client's bytes
// into chunks of a sealed length record and a sealed payload of at most 16,383 bytes.
//
// `ShadowsocksClientInternetToDeviceSinkStage` is the first stage of the reply direction:
// it takes the server's raw bytes, skips the obfuscation response, reads the server's salt,
// opens the chunks and writes the plaintext to the client side's sink.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/endpoints/endpoint.hpp"
#include "net/shadowsocks/obfs_http.hpp"
#include "net/shadowsocks/shadowsocks_crypto.hpp"
#include "runtime/io_trait.hpp"
#include "zbytes/bytes_list_writer.hpp"

namespace net::shadowsocks {

// Sealed bytes waiting for the connector, per connection.
inline constexpr std::size_t kPendingLimit = 32817;
// The server's bytes waiting to be opened, per connection: four chunks of the largest size
// (behind the salt, at first), so that a bulk download reaches the client in writes of up to
// 64 KiB.
inline constexpr std::size_t kChunksPerWrite = 4;
inline constexpr std::size_t kRawLimit = kSaltLen + kChunksPerWrite * (kSealedLengthLen + kMaxPayload + kTagLen);

// A stage that must hand bytes on was given no next stage: BrokenPipe.
common::IoError missing_downstream_sink();

class ShadowsocksClientDeviceToInternetSinkStage final : public runtime::SinkStage {
public:
    // Draws the salt from the secure random source; a failure there or in the key set-up is
    // the crypto failure.
    static common::IoResult<std::unique_ptr<ShadowsocksClientDeviceToInternetSinkStage>> create(
        const ShadowsocksEndpoint& endpoint, ProxyConnectParam target);
    // The same with a given salt, so that the first flight can be compared byte for byte.
    static common::IoResult<std::unique_ptr<ShadowsocksClientDeviceToInternetSinkStage>> create_with_salt(
        const ShadowsocksEndpoint& endpoint, ProxyConnectParam target, const Salt& salt);

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    bool has_pending_work() const override;
    runtime::ConnectAddr convert_connect_addr(runtime::ConnectAddr addr) override;
    void set_downstream_probe(const runtime::StageProbe& probe) override;
    runtime::StageProbe prepare() override;

private:
    ShadowsocksClientDeviceToInternetSinkStage(AeadCipher sealing_key, const Salt& salt,
                                               std::optional<std::string> obfs_request_host, ProxyConnectParam target);

    // The salt (first time only), then the sealed length record and payload, in buffers
    // shaped for the stages below.
    common::IoResult<zbytes::BytesList> seal_piece(std::span<const std::uint8_t> payload);
    // Puts the obfuscation request in front of `sealed` when it is still due.
    void add_obfs_request(zbytes::BytesList& sealed);
    // `bytes` as chunks of the downstream geometry.
    zbytes::BytesList shaped(zbytes::Bytes bytes) const;
    // Queues the salt and the sealed target address (and the obfuscation request).
    void queue_first_flight();
    runtime::Task<common::IoResult<void>> push_pending(runtime::SinkNode* next);

    runtime::StageProbe downstream_probe_;
    AeadCipher sealing_key_;
    Salt salt_;
    bool salt_sent_ = false;
    std::optional<std::string> obfs_request_host_;
    bool obfs_request_sent_ = false;
    ProxyConnectParam target_;
    zbytes::BytesListWriter pending_;
    std::optional<common::IoError> error_;
    bool address_sent_ = false;
};

class ShadowsocksClientInternetToDeviceSinkStage final : public runtime::SinkStage {
public:
    static common::IoResult<std::unique_ptr<ShadowsocksClientInternetToDeviceSinkStage>> create(
        const ShadowsocksEndpoint& endpoint);

    runtime::Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error,
                                                   runtime::SinkNode* next) override;
    runtime::Task<common::IoResult<void>> flush(runtime::SinkNode* next) override;
    bool has_pending_work() const override;
    void set_downstream_probe(const runtime::StageProbe& probe) override;
    runtime::StageProbe prepare() override;

private:
    enum class ObfsState : std::uint8_t { ResponseHeaderExpected, ResponseHeaderConsumed, NoObfuscation };

    ShadowsocksClientInternetToDeviceSinkStage(const Key& master_key, bool obfs);

    std::span<const std::uint8_t> raw() const noexcept {
        return std::span(raw_).subspan(raw_start_);
    }
    void consume_raw(std::size_t n) noexcept;
    // Moves bytes from the front of `list` into `raw_` up to its limit; returns how many.
    std::size_t take_raw(zbytes::BytesList& list);
    // Opens what `raw_` holds into `output_` as far as both allow. `at_end`: the server's
    // stream has ended, so anything incomplete is a truncation.
    common::IoResult<void> decode(bool at_end);
    common::IoResult<void> open_payload(std::size_t n);
    runtime::Task<common::IoResult<void>> push_output(runtime::SinkNode* next);

    Key master_key_;
    std::optional<AeadCipher> opening_key_;
    // Received bytes from raw_start_ on are not decoded yet.
    std::vector<std::uint8_t> raw_;
    std::size_t raw_start_ = 0;
    // The payload length announced by the last length record, while its payload is awaited.
    std::optional<std::size_t> expected_payload_;
    ObfsState obfs_state_;
    // While the state is ResponseHeaderExpected; `raw_` then holds the stream from its start.
    ObfsHttpResponseReader obfs_reader_;
    zbytes::BytesListWriter output_;
};

}  // namespace net::shadowsocks
