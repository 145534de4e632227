#include "net/tls/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

#include "common/white_space.hpp"
#include "net/tls/tls_error.hpp"

namespace net::tls {

namespace {

constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
// No hybrid post-quantum group: this library version does not know one, and an unknown
// name fails the whole list.
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr std::size_t kMaxAlpnEntry = 255;
// The buffer of raw TLS bytes read ahead from the socket: four records of the largest size.
constexpr std::size_t kReadAheadBytes = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The system's trust roots (honouring SSL_CERT_FILE and SSL_CERT_DIR), with one reference
// for the caller. Loading them parses every root, tens of milliseconds, so all contexts share
// one store and it is loaded again only when either variable changes.
common::IoResult<X509_STORE*> system_trust_store() {
    static std::mutex mutex;
    static X509_STORE* store = nullptr;
    static std::string loaded_for;
    const std::string settings = env_or_empty("SSL_CERT_FILE") + '\n' + env_or_empty("SSL_CERT_DIR");

    const std::lock_guard lock(mutex);
    if (store == nullptr || settings != loaded_for) {
        X509_STORE* fresh = X509_STORE_new();
        if (fresh == nullptr || X509_STORE_set_default_paths(fresh) != 1) {
            X509_STORE_free(fresh);
            return std::unexpected(error_stack_to_io());
        }
        X509_STORE_free(store);
        store = fresh;
        loaded_for = settings;
    }
    X509_STORE_up_ref(store);
    return store;
}

bool is_ip_literal(const std::string& name) {
    in6_addr buffer{};
    return inet_pton(AF_INET, name.c_str(), &buffer) == 1 || inet_pton(AF_INET6, name.c_str(), &buffer) == 1;
}

bool contains_white_space(std::string_view name) {
    // Split at white space: the name has none exactly when it comes back as one whole piece.
    const auto pieces = common::split_white_space(name);
    return pieces.size() != 1 || pieces.front().size() != name.size();
}

std::unexpected<common::IoError> invalid_input(const char* text) {
    return common::io_fail(common::IoErrorKind::InvalidInput, text);
}

}  // namespace

common::IoResult<void> check_server_name(std::string_view name) {
    if (name.empty()) {
        return invalid_input("tls server name must not be empty");
    }
    if (is_ip_literal(std::string(name))) {
        return invalid_input("tls server name must be a dns name");
    }
    if (contains_white_space(name)) {
        return invalid_input("invalid tls server name");
    }
    return {};
}

common::IoResult<std::vector<std::uint8_t>> alpn_wire_list(const std::vector<std::string>& alpn) {
    std::vector<std::uint8_t> wire;
    for (const std::string& protocol : alpn) {
        if (protocol.size() > kMaxAlpnEntry) {
            return invalid_input("alpn protocol exceeds 255 bytes");
        }
        wire.push_back(static_cast<std::uint8_t>(protocol.size()));
        wire.insert(wire.end(), protocol.begin(), protocol.end());
    }
    return wire;
}

common::IoResult<ContextPtr> new_client_context(bool skip_cert_verify, const std::vector<std::string>& alpn) {
    ERR_clear_error();
    ContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        return std::unexpected(error_stack_to_io());
    }
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without read-ahead every record costs two reads of the socket (its header, then its
    // body); with it one read brings several records. Decrypted bytes still leave by the
    // reader's budget: a record held in this buffer is read before the socket is waited on.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
    auto roots = system_trust_store();
    if (!roots) {
        return std::unexpected(std::move(roots.error()));
    }
    SSL_CTX_set_cert_store(ctx, *roots);  // takes over the reference
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
        return std::unexpected(error_stack_to_io());
    }
    SSL_CTX_set_verify(ctx, skip_cert_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

    if (!alpn.empty()) {
        auto wire = alpn_wire_list(alpn);
        if (!wire) {
            return std::unexpected(std::move(wire.error()));
        }
        // This call alone answers 0 for success.
        if (SSL_CTX_set_alpn_protos(ctx, wire->data(), static_cast<unsigned>(wire->size())) != 0) {
            return std::unexpected(error_stack_to_io());
        }
    }
    return context;
}

common::IoResult<ContextPtr> shared_client_context(bool skip_cert_verify, const std::vector<std::string>& alpn) {
    // One context per endpoint setting and thread: building one parses the cipher and group
    // lists, too much to do for every connection. A trust setting that changes starts afresh.
    struct Entry {
        bool skip_cert_verify;
        std::vector<std::string> alpn;
        ContextPtr context;
    };
    constexpr std::size_t kMaxEntries = 16;
    thread_local std::vector<Entry> entries;
    thread_local std::string entries_for;
    const std::string settings = env_or_empty("SSL_CERT_FILE") + '\n' + env_or_empty("SSL_CERT_DIR");
    if (settings != entries_for) {
        entries.clear();
        entries_for = settings;
    }
    for (const Entry& entry : entries) {
        if (entry.skip_cert_verify == skip_cert_verify && entry.alpn == alpn) {
            SSL_CTX_up_ref(entry.context.get());
            return ContextPtr(entry.context.get());
        }
    }
    auto fresh = new_client_context(skip_cert_verify, alpn);
    if (!fresh) {
        return fresh;
    }
    if (entries.size() == kMaxEntries) {
        entries.erase(entries.begin());
    }
    SSL_CTX_up_ref(fresh->get());
    entries.push_back(Entry{skip_cert_verify, alpn, ContextPtr(fresh->get())});
    return fresh;
}

}  // namespace net::tls
