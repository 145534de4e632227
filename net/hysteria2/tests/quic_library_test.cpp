// The QUIC stack is mapped only once a Hysteria2 session needs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "net/hysteria2/quic_library.hpp"

namespace {

std::string mapped_files() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str();
}

TEST(QuicLibrary, IsMappedOnlyWhenLoaded) {
    for (const char* name : {"libgnutls.so", "libngtcp2", "libnghttp3.so"}) {
        EXPECT_EQ(mapped_files().find(name), std::string::npos) << name << " mapped before any QUIC use";
    }

    auto first = net::hysteria2::load_quic_library();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    for (const char* name : {"libgnutls.so", "libngtcp2.so", "libngtcp2_crypto_gnutls.so", "libnghttp3.so"}) {
        EXPECT_NE(mapped_files().find(name), std::string::npos) << name;
    }
    // Loaded once: later callers get the same entry points.
    auto again = net::hysteria2::load_quic_library();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(&net::hysteria2::quic(), *first);
    EXPECT_STREQ((*first)->ngtcp2_strerror(NGTCP2_ERR_INVALID_ARGUMENT), "ERR_INVALID_ARGUMENT");
}

}  // namespace
