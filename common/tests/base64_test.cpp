/*
 * Tests base64 encoding and decoding in both alphabets: known vectors, the two symbols that
 * differ, round trips over random data, and the exact error text for input that is not canonical.
 * Decoding is strict, so padding is required in the URL-safe alphabet too, and each byte string
 * has one accepted spelling.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using common::base64::Alphabet;
using common::base64::decode;
using common::base64::encode;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// None of these encodings uses the last two symbols, so one expected text serves both alphabets.
TEST(Base64Test, EncodesRfc4648Vectors) {
    struct Case {
        std::string_view data;
        std::string_view encoded;
    };
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
            EXPECT_EQ(encode(bytes(c.data), alphabet), c.encoded);
            EXPECT_EQ(decode(c.encoded, alphabet), bytes(c.data));
        }
    }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    // The 24 bits split into the six-bit values 62, 63, 62, 63, so the text consists of just the
    // two symbols that differ.
    const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(encode(data, Alphabet::Standard), "+/+/");
    EXPECT_EQ(encode(data, Alphabet::UrlSafe), "-_-_");
    EXPECT_EQ(decode("-_-_", Alphabet::UrlSafe), data);
    EXPECT_EQ(decode("+/+/"), data);
}

TEST(Base64Test, EveryEncodingDecodesBack) {
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 random(11);
    // Lengths 0 to 69 cover each remainder modulo 3, and so no padding, one "=" and two.
    for (std::size_t n = 0; n < 70; ++n) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(random());
        }
        for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
            std::string text = encode(data, alphabet);
            EXPECT_EQ(text.size() % 4, 0u);
            EXPECT_EQ(decode(text, alphabet), data);
        }
    }
}

TEST(Base64Test, RejectsNonCanonicalText) {
    struct Case {
        std::string_view text;
        Alphabet alphabet;
        std::string_view error;
    };
    // The length is judged before the symbols: the text with a newline has 9 bytes and reports
    // that, while the one with a space has 8 and gets as far as naming the byte. In "Zh==" the
    // symbol h is 33, binary 100001; one data byte needs only its top two bits, and the low four
    // are not zero. "Zg==" is the accepted form.
    const Case cases[] = {
        {"Zg", Alphabet::Standard, "invalid base64 length 2: not a multiple of 4"},
        {"Zm8", Alphabet::UrlSafe, "invalid base64 length 3: not a multiple of 4"},
        {"Zg===", Alphabet::Standard, "invalid base64 length 5: not a multiple of 4"},
        {"Z===", Alphabet::Standard, "invalid base64 padding at offset 1"},
        {"====", Alphabet::Standard, "invalid base64 padding at offset 0"},
        {"Zg=a", Alphabet::Standard, "invalid base64 padding at offset 2"},
        {"Zg==Zg==", Alphabet::Standard, "invalid base64 padding at offset 2"},
        {"Zh==", Alphabet::Standard, "invalid base64 last symbol 'h' at offset 1: bits beyond the data are not zero"},
        {"Zm9=", Alphabet::UrlSafe, "invalid base64 last symbol '9' at offset 2: bits beyond the data are not zero"},
        {"Zm9v\nYg==", Alphabet::Standard, "invalid base64 length 9: not a multiple of 4"},
        {"Zm9 Yg==", Alphabet::Standard, "invalid base64 symbol byte 0x20 at offset 3"},
        {"-_-_", Alphabet::Standard, "invalid base64 symbol '-' at offset 0"},
        {"+/+/", Alphabet::UrlSafe, "invalid base64 symbol '+' at offset 0"},
        {"ab/c", Alphabet::UrlSafe, "invalid base64 symbol '/' at offset 2"},
        {"Zm9\xc3", Alphabet::Standard, "invalid base64 symbol byte 0xc3 at offset 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = decode(c.text, c.alphabet);
        // Stops the test on an unexpected success, since the next line reads the error.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().what(), c.error);
    }
}

}  // namespace
