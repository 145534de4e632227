#pragma once
// The cryptography of the Shadowsocks AEAD stream with AES-128-GCM: the master key from the
// password, one subkey per direction from that direction's salt, and sealing and opening
// with a nonce that counts up from zero for every operation of one key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace net::shadowsocks {

inline constexpr std::size_t kKeyLen = 16;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;
// Largest payload of one chunk (the two top bits of the length record stay clear).
inline constexpr std::size_t kMaxPayload = 0x3FFF;
inline constexpr std::size_t kLengthRecordLen = 2;
inline constexpr std::size_t kSealedLengthLen = kLengthRecordLen + kTagLen;

using Key = std::array<std::uint8_t, kKeyLen>;
using Salt = std::array<std::uint8_t, kSaltLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;

// Every failure of the cipher library, a failed tag check included.
common::IoError crypto_failure();

// The nonce sequence of one key: a counter from 0, little-endian in the 96-bit nonce. The
// sequence ends before the counter would wrap, so no nonce is ever used twice under a key.
class NonceGen {
public:
    std::optional<Nonce> advance() noexcept;

private:
    std::uint64_t counter_ = 0;
};

// MD5 of the password: the one block of the EVP_BytesToKey derivation that a 16-byte key needs.
common::IoResult<Key> derive_master_key(std::string_view password);
// HKDF-SHA1 with the direction's salt, the master key and the info "ss-subkey".
common::IoResult<Key> derive_subkey(const Key& master_key, const Salt& salt);
// A salt from the system's secure random source.
common::IoResult<Salt> random_salt();

// AES-128-GCM under one subkey, for one direction.
class AeadCipher {
public:
    enum class Mode { Seal, Open };

    static common::IoResult<AeadCipher> create(const Key& key, Mode mode);

    AeadCipher(AeadCipher&&) noexcept;
    AeadCipher& operator=(AeadCipher&&) noexcept;
    ~AeadCipher();

    // Encrypts `in` into the front of `out` and puts the tag behind it; `out` holds exactly
    // in.size() + kTagLen bytes and may begin where `in` begins.
    common::IoResult<void> seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    // Decrypts `in` (ciphertext followed by its tag) into `out` (in.size() - kTagLen bytes,
    // may begin where `in` begins) and checks the tag.
    common::IoResult<void> open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

private:
    struct ContextFree {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
    };

    explicit AeadCipher(std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx) : ctx_(std::move(ctx)) {}
    // Starts the next operation with the next nonce.
    common::IoResult<void> begin();

    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx_;
    NonceGen nonces_;
};

}  // namespace net::shadowsocks
