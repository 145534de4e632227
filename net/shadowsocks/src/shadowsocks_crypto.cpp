/*
 * Turns a password into AES-128-GCM ciphers and runs them through OpenSSL's EVP interface. The
 * password gives the master key, the master key and a salt give a subkey, and a cipher created
 * from the subkey seals or opens one direction. Each operation takes the next nonce of its cipher,
 * so two ends stay in step only if they seal and open the same records in the same order. Failures
 * come back as the one crypto_failure error.
 */
#include "net/shadowsocks/shadowsocks_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <limits>
#include <string>

namespace net::shadowsocks {

namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";

struct KdfFree {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// Fetched once per process; a fetched algorithm may be used from any thread.
EVP_KDF* hkdf() {
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    return kdf.get();
}

// The EVP update calls take lengths as int; a larger size would be cut by the cast.
bool fits_int(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

common::IoError crypto_failure() {
    return common::IoError(common::IoErrorKind::InvalidData, "shadowsocks crypto failure");
}

std::optional<Nonce> NonceGen::advance() noexcept {
    if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    const std::uint64_t value = counter_++;
    Nonce nonce{};
    // Low byte first: counter 0x0102 gives 02 01 and then zeros. The counter fills 8 of the 12
    // bytes, and the last four stay zero.
    for (std::size_t i = 0; i < sizeof value; ++i) {
        nonce[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return nonce;
}

common::IoResult<Key> derive_master_key(std::string_view password) {
    Key key{};
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), key.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != kKeyLen) {
        return std::unexpected(crypto_failure());
    }
    return key;
}

common::IoResult<Key> derive_subkey(const Key& master_key, const Salt& salt) {
    EVP_KDF* kdf = hkdf();
    if (kdf == nullptr) {
        return std::unexpected(crypto_failure());
    }
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) {
        return std::unexpected(crypto_failure());
    }
    // A writable array because the parameter constructor takes a char pointer; the length 0 below
    // makes OpenSSL measure the string itself.
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master_key.data()),
                                          master_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kSubkeyInfo.data()),
                                          kSubkeyInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    Key subkey{};
    if (EVP_KDF_derive(ctx.get(), subkey.data(), subkey.size(), params) != 1) {
        return std::unexpected(crypto_failure());
    }
    return subkey;
}

common::IoResult<Salt> random_salt() {
    Salt salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return std::unexpected(crypto_failure());
    }
    return salt;
}

void AeadCipher::ContextFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

common::IoResult<AeadCipher> AeadCipher::create(const Key& key, Mode mode) {
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx(EVP_CIPHER_CTX_new());
    // Fixes cipher, key and direction only; the nonce is left null here and set by begin before
    // each operation.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr,
                                  mode == Mode::Seal ? 1 : 0) != 1) {
        return std::unexpected(crypto_failure());
    }
    return AeadCipher(std::move(ctx));
}

// The nonce counter goes along with the context, so the new object continues the sequence; the old
// one has no context left and must not seal or open.
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;
AeadCipher::~AeadCipher() = default;

common::IoResult<void> AeadCipher::begin() {
    // The nonce is spent even if the operation fails later, so it cannot come back.
    const std::optional<Nonce> nonce = nonces_.advance();
    // The key and direction stay; only the nonce changes (-1 keeps the mode).
    if (!nonce || EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce->data(), -1) != 1) {
        return std::unexpected(crypto_failure());
    }
    return {};
}

common::IoResult<void> AeadCipher::seal(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.size() != in.size() + kTagLen || !fits_int(in.size())) {
        return std::unexpected(crypto_failure());
    }
    if (auto started = begin(); !started) {
        return started;
    }
    int written = 0;
    int final_written = 0;
    // GCM adds no padding, so the ciphertext is as long as the input and the tag lands right
    // behind it: a 2-byte length record becomes 18 bytes. The tag can be read only after the final
    // call.
    if (EVP_EncryptUpdate(ctx_.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), out.data() + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + in.size()) != 1) {
        return std::unexpected(crypto_failure());
    }
    return {};
}

common::IoResult<void> AeadCipher::open(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (in.size() < kTagLen || out.size() != in.size() - kTagLen || !fits_int(in.size())) {
        return std::unexpected(crypto_failure());
    }
    if (auto started = begin(); !started) {
        return started;
    }
    // The tag is copied out first: `out` may overwrite `in` in place.
    std::array<std::uint8_t, kTagLen> tag{};
    std::copy(in.end() - static_cast<std::ptrdiff_t>(kTagLen), in.end(), tag.begin());
    int written = 0;
    int final_written = 0;
    // The expected tag has to be set before the final call, which does the comparison. By then the
    // plaintext is already in out, so a caller must discard out when this fails.
    if (EVP_DecryptUpdate(ctx_.get(), out.data(), &written, in.data(), static_cast<int>(out.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), out.data() + written, &final_written) != 1) {
        return std::unexpected(crypto_failure());
    }
    return {};
}

}  // namespace net::shadowsocks
