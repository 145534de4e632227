// The bytes of the TCP request and response and the authentication texts, exactly.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/hysteria2/tcp_framing.hpp"

namespace net::hysteria2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks encoders, a parser and error texts against literal bytes and strings, with no server or
// runtime involved. The tests walk through tables of cases, and these small helpers join text and
// raw bytes into the expected sequences. The response parser gets its cases both whole and one
// byte at a time, because its state has to carry over between feeds. Lengths near a change of
// varint form or near the header's cap get the closest attention.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Hysteria2TcpRequest, BytesForEachAddressForm) {
    // 60 letters and ":443" make 64 bytes, the shortest length that no longer fits a one-byte
    // varint. It is written as 0x40 0x40.
    const std::string domain64 = std::string(60, 'a') + ":443";
    ASSERT_EQ(domain64.size(), 64u);
    struct Case {
        std::string address;
        Bytes prefix;
    };
    for (const Case& c : {Case{"192.0.2.7:443", {0x44, 0x01, 0x0d}}, Case{"[2001:db8::1]:443", {0x44, 0x01, 0x11}},
                          Case{domain64, {0x44, 0x01, 0x40, 0x40}}, Case{"a:1", {0x44, 0x01, 0x03}}}) {
        SCOPED_TRACE(c.address);
        auto request = encode_tcp_request(c.address);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*request, cat(cat(c.prefix, bytes_of(c.address)), Bytes{0x00}));
    }
    // Two leading bytes, one length byte, 13 of address and the closing zero make 17.
    EXPECT_EQ(encode_tcp_request("192.0.2.7:443")->size(), 17u);
}

TEST(Hysteria2Varint, FormsAndLimits) {
    struct Case {
        std::uint64_t value;
        Bytes encoded;
    };
    // The top two bits of the first byte select 1, 2, 4 or 8 bytes, and the rest hold the value.
    // The cases sit on the edges: 63 still fits 0x3f, while 64 needs 0x40 0x40, and 16384, which
    // is 0x4000, becomes 0x80 0x00 0x40 0x00.
    for (const Case& c : {Case{0, {0x00}}, Case{63, {0x3f}}, Case{64, {0x40, 0x40}}, Case{16383, {0x7f, 0xff}},
                          Case{16384, {0x80, 0x00, 0x40, 0x00}},
                          Case{(1ull << 62) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}}) {
        Bytes out;
        ASSERT_TRUE(encode_quic_varint(c.value, out).has_value());
        EXPECT_EQ(out, c.encoded);
        std::size_t pos = 0;
        EXPECT_EQ(decode_quic_varint(out, pos), c.value);
        EXPECT_EQ(pos, out.size());
        std::size_t short_pos = 0;
        // One byte short, the decoder gives no value and leaves the position where it was, so a
        // caller can retry from there with more input.
        EXPECT_FALSE(decode_quic_varint(std::span(out).first(out.size() - 1), short_pos).has_value());
        EXPECT_EQ(short_pos, 0u);
    }
    Bytes out;
    // The length bits leave 62 for the value, so 2^62 is the first number that cannot be encoded.
    auto too_big = encode_quic_varint(1ull << 62, out);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().to_string(), "quic varint value out of range");
}

// The payload is compared only for Established, and the error only when its text is not empty.
struct ResponseCase {
    const char* what;
    Bytes response;
    bool fin;
    TcpResponseParser::State state;
    Bytes payload;
    std::string error;
};

// The whole response in one feed, and one byte per feed (the end only with the last byte):
// both must come out the same.
TEST(Hysteria2TcpResponse, ParsesWholeAndOneByteAtATime) {
    using S = TcpResponseParser::State;
    Bytes big_message{0x01, 0x80, 0x01, 0x00, 0x00};  // message length 65536
    // A zero status and an empty message, then a padding length of 65536 in the four-byte form.
    // The parser must fail on the declared length, without any padding having arrived.
    Bytes big_padding{0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
    // A response is a status byte, message length, message, padding length and padding; what
    // follows is payload. In "ok with padding" 'ok' and three 'p' are skipped and only 'x'
    // remains. A status other than zero turns the message into the error, with an invalid UTF-8
    // byte replaced by U+FFFD.
    const std::vector<ResponseCase> cases = {
        {"ok with payload", {0x00, 0x00, 0x00, 'h', 'i'}, false, S::Established, bytes_of("hi"), ""},
        {"ok with padding", {0x00, 0x02, 'o', 'k', 0x03, 'p', 'p', 'p', 'x'}, false, S::Established, {'x'}, ""},
        {"refused", cat(cat({0x01, 0x05}, bytes_of("error")), {0x00}), false, S::Failed, {},
         "hysteria2 tcp request failed: error"},
        {"refusal text with invalid utf-8", {0x02, 0x03, 'a', 0xff, 'b', 0x00}, false, S::Failed, {},
         "hysteria2 tcp request failed: a\xEF\xBF\xBD" "b"},
        {"ended after the status", {0x00}, true, S::Failed, {}, "hysteria2 tcp response ended early"},
        {"ended inside the padding", {0x00, 0x00, 0x02, 'p'}, true, S::Failed, {}, "hysteria2 tcp response ended early"},
        {"ended with nothing", {}, true, S::Failed, {}, "hysteria2 tcp response ended early"},
        {"message beyond the cap", big_message, false, S::Failed, {},
         "hysteria2 tcp request failed: tcp response header exceeds 65536 bytes"},
        {"padding beyond the cap", big_padding, false, S::Failed, {},
         "hysteria2 tcp request failed: tcp response header exceeds 65536 bytes"},
        {"incomplete", {0x00, 0x00}, false, S::NeedMore, {}, ""},
    };
    for (const ResponseCase& c : cases) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (split ? " (byte by byte)" : ""));
            TcpResponseParser parser;
            TcpResponseParser::Outcome out;
            Bytes payload;
            // An empty response has no last byte to carry the end, so it is fed once even in the
            // split run.
            if (!split || c.response.empty()) {
                out = parser.feed(c.response, c.fin);
                payload = out.payload;
            } else {
                for (std::size_t i = 0; i < c.response.size(); ++i) {
                    const bool last = i + 1 == c.response.size();
                    // The parser's work is over once the header is complete. For 00 00 00 'h' 'i'
                    // that happens at the third byte, and the loop collects the two letters
                    // itself.
                    if (out.state == S::Established) {
                        payload.push_back(c.response[i]);  // the stream's own bytes after the header
                        continue;
                    }
                    out = parser.feed(std::span(c.response).subspan(i, 1), last && c.fin);
                    payload.insert(payload.end(), out.payload.begin(), out.payload.end());
                    // A failure is final, so the remaining bytes are not fed.
                    if (out.state == S::Failed) break;
                }
            }
            EXPECT_EQ(out.state, c.state);
            if (c.state == S::Established) {
                EXPECT_EQ(payload, c.payload);
            }
            if (!c.error.empty()) {
                ASSERT_TRUE(out.error.has_value());
                EXPECT_EQ(out.error->to_string(), c.error);
            }
        }
    }
}

TEST(Hysteria2TcpResponse, HeaderNeverGrowsBeyondTheCap) {
    // A valid-looking header that declares a long padding, fed forever: it fails at the cap.
    TcpResponseParser parser;
    // The cap covers the whole header, not just the padding: the 6 bytes here plus 65535 make
    // 65541. The first feed already fails, before any padding is buffered.
    Bytes start{0x00, 0x00, 0x80, 0x00, 0xff, 0xff};  // padding 65535: the header would end past 65536
    auto out = parser.feed(start, false);
    ASSERT_EQ(out.state, TcpResponseParser::State::Failed);
    EXPECT_EQ(out.error->kind(), common::IoErrorKind::ConnectionRefused);
}

TEST(Hysteria2Auth, FieldsAndTexts) {
    Hysteria2Endpoint e;
    // The quote must reach the header field unchanged, unlike in the status errors below, where
    // quotes are escaped.
    e.password = "p\"w";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {":method", "POST"},        {":scheme", "https"},     {":authority", "hysteria"}, {":path", "/auth"},
        {"hysteria-auth", "p\"w"}, {"hysteria-cc-rx", "0"}, {"hysteria-padding", ""}};
    EXPECT_EQ(auth_request_fields(e), expected);
    struct Rate {
        std::optional<std::uint64_t> bps;
        std::string text;
    };
    // Bits per second become bytes per second, rounded up: 1000001 / 8 is 125000.125 and gives
    // 125001. No rate reads as "0". At the top, adding 7 for the rounding must not wrap:
    // UINT64_MAX would turn into 6 and the text into "0".
    for (const Rate& r : {Rate{std::nullopt, "0"}, Rate{1000001, "125001"}, Rate{8, "1"}, Rate{0, "0"},
                          Rate{UINT64_MAX, "2305843009213693951"}, Rate{UINT64_MAX - 7, "2305843009213693951"}}) {
        EXPECT_EQ(cc_rx_text(r.bps), r.text);
    }
    struct Status {
        std::optional<std::string> status;
        std::string text;
    };
    for (const Status& s : {Status{"404", "hysteria2 authentication failed with status Some(\"404\")"},
                            Status{std::nullopt, "hysteria2 authentication failed with status None"},
                            Status{"a\"b\\", "hysteria2 authentication failed with status Some(\"a\\\"b\\\\\")"}}) {
        const common::IoError error = auth_status_error(s.status);
        EXPECT_EQ(error.kind(), common::IoErrorKind::PermissionDenied);
        EXPECT_EQ(error.to_string(), s.text);
    }
    EXPECT_EQ(auth_no_status_error().to_string(), "hysteria2 authentication response finished without status 233");
}

}  // namespace
}  // namespace net::hysteria2
