/*
 * Opens the QUIC libraries at run time and fills a table with one function pointer for each name
 * in TARVO_QUIC_FUNCTIONS. The first call of load_quic_library or quic does the work, and its
 * outcome, good or bad, is kept for the rest of the process, so a failure isn't retried.
 * load_quic_library returns that failure as an error, whereas quic hands it to common::fatal; a
 * caller that wants to handle a missing library must therefore ask load_quic_library first.
 */
#include "net/hysteria2/quic_library.hpp"

#include <dlfcn.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/fatal.hpp"

namespace net::hysteria2 {

namespace {

// Sonames of the libraries the program was built against (set by the build); every symbol is
// looked up in all of them, so which library exports which function needn't be listed.
constexpr std::array<const char*, 4> kLibraries{TARVO_NGTCP2_CRYPTO_SONAME, TARVO_NGTCP2_SONAME,
                                                TARVO_NGHTTP3_SONAME, TARVO_GNUTLS_SONAME};

// An empty error is the mark of success. After a failure the table may be filled in part, so test
// error before using library.
struct Loaded {
    QuicLibrary library;
    std::string error;
};

// The first handle that yields the name wins, so the order of kLibraries decides if two of them
// export it.
void* find_symbol(const std::array<void*, kLibraries.size()>& handles, const char* name) {
    for (void* handle : handles) {
        if (void* symbol = dlsym(handle, name)) {
            return symbol;
        }
    }
    return nullptr;
}

Loaded load() {
    Loaded loaded;
    std::array<void*, kLibraries.size()> handles{};
    for (std::size_t i = 0; i < kLibraries.size(); ++i) {
        // Never closed: sessions and their callbacks live as long as the process may use them.
        handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            // Read at once, since a later dl call replaces the text. dlerror may return null,
            // hence the fallback word.
            const char* why = dlerror();
            loaded.error = fmt::format("QUIC library {} can't be loaded: {}", kLibraries[i], why ? why : "unknown");
            return loaded;
        }
    }
    QuicLibrary& lib = loaded.library;
// decltype gives each pointer the type declared in QuicLibrary. The return inside the macro leaves
// load itself at the first missing name.
#define TARVO_QUIC_RESOLVE(name)                                                         \
    lib.name = reinterpret_cast<decltype(lib.name)>(find_symbol(handles, #name));        \
    if (lib.name == nullptr) {                                                           \
        loaded.error = "QUIC library function " #name " is missing";                     \
        return loaded;                                                                   \
    }
    TARVO_QUIC_FUNCTIONS(TARVO_QUIC_RESOLVE)
#undef TARVO_QUIC_RESOLVE
    auto* free_variable = static_cast<gnutls_free_function*>(find_symbol(handles, "gnutls_free"));
    // gnutls_free is a variable that holds a function pointer, not a function. dlsym gives the
    // variable's address, so it takes one more dereference, and either level may be null.
    if (free_variable == nullptr || *free_variable == nullptr) {
        loaded.error = "QUIC library variable gnutls_free is missing";
        return loaded;
    }
    lib.gnutls_free = *free_variable;
    return loaded;
}

const Loaded& loaded_once() {
    // A function-local static is initialized once, even when several threads get here together;
    // the others wait for it.
    static const Loaded loaded = load();
    return loaded;
}

}  // namespace

common::IoResult<const QuicLibrary*> load_quic_library() {
    const Loaded& loaded = loaded_once();
    if (!loaded.error.empty()) {
        return std::unexpected(common::IoError(common::IoErrorKind::Other, loaded.error));
    }
    return &loaded.library;
}

const QuicLibrary& quic() {
    const Loaded& loaded = loaded_once();
    if (!loaded.error.empty()) {
        common::fatal("quic", loaded.error);
    }
    return loaded.library;
}

}  // namespace net::hysteria2
