/*
 * Tests the extraction of a domain name from the first bytes of a connection, either from the
 * server_name extension of a TLS ClientHello or from the Host header of an HTTP/1 request. Small
 * builders assemble the input byte by byte, so a test can bend one field and leave the rest valid.
 * Most tests wrap the bytes in a chunk list and expect a normalised name or nothing; others call
 * the buffer classifier, the name rules, the extension parser and the integer read directly.
 * Captured hellos are also cut at each possible position to show that chunk borders do not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vpn_stack/records/sniff_domain.hpp"

namespace vpn_stack::sniff {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

// Writes the low 16 bits with the high byte first, as TLS does; higher bits are dropped.
void put16(ByteVec& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Each vector becomes a chunk of its own, so the caller decides where the borders fall.
zbytes::BytesList list_of(const std::vector<ByteVec>& chunks) {
    zbytes::BytesList list;
    for (const ByteVec& chunk : chunks) list.push(zbytes::Bytes::from_vec_with_start(chunk, 0));
    return list;
}

std::optional<std::string> sniff_whole(const ByteVec& data) { return sniff_prefetched_domain(list_of({data})); }

// A server_name extension body holding the given (type, name) entries.
ByteVec server_name_body(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
    ByteVec list;
    for (const auto& [type, name] : entries) {
        list.push_back(type);
        put16(list, name.size());
        list.insert(list.end(), name.begin(), name.end());
    }
    // The list carries its own length in front. For "ok.test" the entry is 1 type byte, 2 length
    // bytes and 7 name bytes, so the list length is 10 and the body has 12 bytes.
    ByteVec body;
    put16(body, list.size());
    body.insert(body.end(), list.begin(), list.end());
    return body;
}

// The defaults, once a server_name extension is added, describe a hello that yields a name, so a
// test names just the field it wants to spoil. The cipher suite length is in bytes, two per suite,
// which makes an odd value malformed.
struct HelloShape {
    std::vector<std::pair<std::uint16_t, ByteVec>> extensions;
    std::size_t cipher_suites_len = 4;
    std::size_t compression_methods = 1;
    std::uint8_t handshake_type = 1;
    std::uint8_t record_major = 3;
    std::size_t session_id_len = 32;
};

// Built from the inside out, because each outer header needs the size of what it encloses:
// extensions, then the hello body, then the handshake and record headers.
ByteVec client_hello(const HelloShape& shape) {
    ByteVec body = {3, 3};
    body.resize(body.size() + 32, 0xAB);  // random
    body.push_back(static_cast<std::uint8_t>(shape.session_id_len));
    body.resize(body.size() + shape.session_id_len, 0x11);
    put16(body, shape.cipher_suites_len);
    body.resize(body.size() + shape.cipher_suites_len, 0x13);
    body.push_back(static_cast<std::uint8_t>(shape.compression_methods));
    body.resize(body.size() + shape.compression_methods, 0);
    ByteVec extensions;
    for (const auto& [type, data] : shape.extensions) {
        put16(extensions, type);
        put16(extensions, data.size());
        extensions.insert(extensions.end(), data.begin(), data.end());
    }
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());

    ByteVec out = {22, shape.record_major, 1};
    // The record length covers the body plus the 4-byte handshake header, which is 1 type byte and
    // 3 length bytes.
    put16(out, body.size() + 4);
    out.push_back(shape.handshake_type);
    // The handshake length has 24 bits: the top byte goes here and the lower 16 bits follow.
    out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    put16(out, body.size() & 0xFFFF);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

ByteVec hello_with_name(const std::string& name) {
    return client_hello({.extensions = {{0, server_name_body({{0, name}})}}});
}

// Reads one whitespace-delimited run of hex digits. A file that cannot be opened gives an empty
// vector, which the caller's size check turns into a test failure.
ByteVec load_fixture(const std::string& name) {
    std::ifstream in(std::string(TARVO_TEST_DATA_DIR) + "/tests/data/" + name);
    std::string hex;
    in >> hex;
    ByteVec out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The longest label DNS allows; one more character must be refused.
const std::string k63(63, 'a');

// The first rows vary the name, the later ones the structure around it. Address literals and empty
// names give nothing, as does a malformed or foreign hello, even if a good server_name is present.
TEST(SniffTlsTest, ClientHelloCases) {
    struct Case {
        const char* name;
        ByteVec data;
        std::optional<std::string> want;
    };
    // Three labels of 63, three dots and a last label of 61 make 253 bytes. Adding one "b" gives
    // 254 while the last label is still just 62 long, so that row fails on the total length alone.
    const std::string name253 = k63 + "." + k63 + "." + k63 + "." + std::string(61, 'b');
    const ByteVec good_sni = server_name_body({{0, "ok.test"}});
    const Case cases[] = {
        {"mixed case with trailing dot", hello_with_name("Mixed.Example.TEST."), "mixed.example.test"},
        {"empty host name", hello_with_name(""), std::nullopt},
        {"IPv4 literal", hello_with_name("192.0.2.1"), std::nullopt},
        {"IPv6 literal", hello_with_name("2001:db8::1"), std::nullopt},
        {"253 bytes", hello_with_name(name253), name253},
        {"254 bytes", hello_with_name(name253 + "b"), std::nullopt},
        {"label of 64 bytes", hello_with_name(k63 + "a.test"), std::nullopt},
        {"invalid UTF-8 name", hello_with_name("bad\xFF.test"), std::nullopt},
        {"other extensions first", client_hello({.extensions = {{10, {0, 2, 0, 29}}, {0, good_sni}}}), "ok.test"},
        {"other name type skipped", client_hello({.extensions = {{0, server_name_body({{1, "x"}, {0, "b.test"}})}}}),
         "b.test"},
        {"no server_name", client_hello({.extensions = {{10, {0, 2, 0, 29}}}}), std::nullopt},
        {"odd cipher suites", client_hello({.extensions = {{0, good_sni}}, .cipher_suites_len = 3}), std::nullopt},
        {"no cipher suites", client_hello({.extensions = {{0, good_sni}}, .cipher_suites_len = 0}), std::nullopt},
        {"no compression methods", client_hello({.extensions = {{0, good_sni}}, .compression_methods = 0}),
         std::nullopt},
        {"not a ClientHello", client_hello({.extensions = {{0, good_sni}}, .handshake_type = 2}), std::nullopt},
        {"record major version 2", client_hello({.extensions = {{0, good_sni}}, .record_major = 2}), std::nullopt},
        {"no extensions", client_hello({}), std::nullopt},
        {"empty session id", client_hello({.extensions = {{0, good_sni}}, .session_id_len = 0}), "ok.test"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sniff_whole(c.data), c.want) << c.name;
    }
}

// Overwrites one length byte at a time with a value pointing past the enclosing data. In two-byte
// fields the high byte is hit, so 0x7F announces at least 32512 bytes in a hello of 102.
TEST(SniffTlsTest, LengthFieldsBeyondTheDataYieldNothing) {
    ByteVec hello = hello_with_name("ok.test");
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    // Offsets from the record start: session-id length 43, cipher-suites length 76,
    // compression count 82, extensions length 84, server_name extension length 88, name list
    // length 90, host_name length 93.
    const Case cases[] = {
        {"session id past the hello", 43, 250},
        {"cipher suites past the hello", 76, 0x7F},
        {"compression methods past the hello", 82, 0x7F},
        {"extensions length past the hello", 84, 0x7F},
        {"extension length past the list", 88, 0x7F},
        {"name list length past the extension", 90, 0x7F},
        {"name length past the list", 93, 0x7F},
    };
    for (const Case& c : cases) {
        ByteVec broken = hello;
        broken[c.offset] = c.value;
        EXPECT_EQ(sniff_whole(broken), std::nullopt) << c.name;
    }
    // The loop changes copies, so this confirms that the untouched hello yields its name and each
    // failure above came from the altered byte. The offsets hold for this default shape.
    ASSERT_EQ(sniff_whole(hello), "ok.test");
}

TEST(SniffTlsTest, HelloSpreadOverTwoRecordsNeverYieldsAName) {
    ByteVec hello = hello_with_name("ok.test");
    // Announce a handshake longer than the record: the rest would follow in another record.
    hello[8] += 10;
    // Byte 8 is the low byte of the handshake length, so 93 becomes 103 while the record length
    // stays. The classifier asks for more, and since the list ends there, no name comes out.
    EXPECT_EQ(classify_sniff_buffer(hello).status, SniffStatus::NeedMoreData);
    EXPECT_EQ(sniff_whole(hello), std::nullopt);
}

TEST(SniffTlsTest, CapturedClientHellosAtEverySplit) {
    for (const char* fixture : {"client_hello_openssl.hex", "client_hello_curl.hex", "client_hello_gnutls.hex"}) {
        SCOPED_TRACE(fixture);
        const ByteVec hello = load_fixture(fixture);
        ASSERT_GT(hello.size(), 100u);
        EXPECT_EQ(sniff_whole(hello), "sniff.example.test");
        // Runs from 1 to size - 1, so both parts hold at least one byte. The two parts together
        // must give the name, and the head alone must not, even when just the last byte is
        // missing.
        for (std::size_t split = 1; split < hello.size(); ++split) {
            const ByteVec head(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(split));
            const ByteVec tail(hello.begin() + static_cast<std::ptrdiff_t>(split), hello.end());
            ASSERT_EQ(sniff_prefetched_domain(list_of({head, tail})), "sniff.example.test") << split;
            // Only part of the record was prefetched.
            ASSERT_EQ(sniff_prefetched_domain(list_of({head})), std::nullopt) << split;
        }
    }
}

// A name needs a known upper-case method, a three-part request line with HTTP/1.x and a blank line
// that ends the head. The port is cut off before the name is normalised: "A.b:8080" gives "a.b".
// Spaces around header name and value are ignored, and the first Host line is final even if its
// value is unusable.
TEST(SniffHttpTest, RequestHeadCases) {
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"host with port, lower-case header name", "GET / HTTP/1.1\r\nhost: A.b:8080\r\n\r\n", "a.b"},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a.b\r\n\r\n", std::nullopt},
        {"HTTP/2", "GET / HTTP/2\r\nHost: a.b\r\n\r\n", std::nullopt},
        {"HTTP/1.0 POST", "POST /x HTTP/1.0\r\nHost: a.b\r\n\r\nbody", "a.b"},
        {"CONNECT", "CONNECT a.b:443 HTTP/1.1\r\nHost: a.b:443\r\n\r\n", "a.b"},
        {"unknown method", "FETCH / HTTP/1.1\r\nHost: a.b\r\n\r\n", std::nullopt},
        {"no blank line", "GET / HTTP/1.1\r\nHost: a.b\r\n", std::nullopt},
        {"bracketed IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", std::nullopt},
        {"two colons", "GET / HTTP/1.1\r\nHost: a:b:80\r\n\r\n", std::nullopt},
        {"port with a letter", "GET / HTTP/1.1\r\nHost: a.b:8o\r\n\r\n", std::nullopt},
        {"empty port", "GET / HTTP/1.1\r\nHost: a.b:\r\n\r\n", "a.b"},
        {"IPv4 host", "GET / HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n", std::nullopt},
        {"padded value", "GET / HTTP/1.1\r\nX: y\r\n  HOST  :  Example.COM.  \r\n\r\n", "example.com"},
        {"first host line decides", "GET / HTTP/1.1\r\nHost: bad_name\r\nHost: good.test\r\n\r\n", std::nullopt},
        {"line without colon skipped", "GET / HTTP/1.1\r\njunk\r\nHost: a.b\r\n\r\n", "a.b"},
        {"no host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
        {"host after the blank line", "GET / HTTP/1.1\r\n\r\nHost: a.b\r\n\r\n", std::nullopt},
        {"two tokens in request line", "GET HTTP/1.1\r\nHost: a.b\r\n\r\n", std::nullopt},
        {"invalid UTF-8 in head", "GET /\xFF HTTP/1.1\r\nHost: a.b\r\n\r\n", std::nullopt},
        {"method without space", "GET/ HTTP/1.1\r\nHost: a.b\r\n\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sniff_whole(bytes_of(c.head)), c.want) << c.name;
    }
}

TEST(SniffHttpTest, DecisionIsTakenAgainAfterEveryChunk) {
    const auto sniff_chunks = [](std::vector<std::string> parts) {
        std::vector<ByteVec> chunks;
        for (const auto& part : parts) chunks.push_back(bytes_of(part));
        return sniff_prefetched_domain(list_of(chunks));
    };
    // "PO" may still become POST, so it stays undecided; the second chunk lacks the blank line,
    // and the third supplies it.
    EXPECT_EQ(sniff_chunks({"PO", "ST / HTTP/1.1\r\nHost: x.y\r\n", "\r\n"}), "x.y");
    EXPECT_EQ(sniff_chunks({"GE"}), std::nullopt);
    EXPECT_EQ(sniff_chunks({"GET / HTTP/1.1\r\nHost: x.y\r\n"}), std::nullopt);
    // A decided buffer is not looked at again.
    EXPECT_EQ(sniff_chunks({"SSH-2.0\r\n", "GET / HTTP/1.1\r\nHost: x.y\r\n\r\n"}), std::nullopt);
    // Without a chunk there is nothing to classify, and the result is empty.
    EXPECT_EQ(sniff_prefetched_domain(zbytes::BytesList{}), std::nullopt);

    // "OPTIO" is still a prefix of OPTIONS, while "OPTIONX" can no longer match a method. The
    // three bytes of the last check begin a TLS record but do not fill its 5-byte header.
    EXPECT_EQ(classify_sniff_buffer(bytes_of("OPTIO")).status, SniffStatus::NeedMoreData);
    EXPECT_EQ(classify_sniff_buffer(bytes_of("OPTIONX")).status, SniffStatus::NotRecognised);
    EXPECT_EQ(classify_sniff_buffer(ByteVec{22, 3, 1}).status, SniffStatus::NeedMoreData);
}

TEST(SniffNormalizeTest, NameRules) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"A.B.", "a.b"},
        {"A.B...", "a.b"},
        {"\u00A0 a.b \t", "a.b"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"localhost", "localhost"},
        {"-a.b", std::nullopt},
        {"a-.b", std::nullopt},
        {"a..b", std::nullopt},
        {".a.b", std::nullopt},
        {"a b", std::nullopt},
        {"a_b.c", std::nullopt},
        {"a/b", std::nullopt},
        {"a@b", std::nullopt},
        {"a\\b", std::nullopt},
        {"caf\xC3\xA9.test", std::nullopt},
        {"...", std::nullopt},
        {"", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"::1", std::nullopt},
        {"1.2.3", "1.2.3"},
        {k63 + ".b", k63 + ".b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_sniffed_domain(c.text), c.want) << c.text;
    }
}

// Covers both nested lengths. In the second row the list claims 9 bytes where 4 follow; in the
// third the list holds 4 bytes, 3 of them the entry header, yet the name claims 5. Bytes beyond
// the list must not be used to satisfy the name.
TEST(SniffServerNameTest, ExtensionBodyBounds) {
    struct Case {
        const char* name;
        ByteVec body;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"shorter than the list length", {0}, std::nullopt},
        {"list length past the body", {0, 9, 0, 0, 1, 'a'}, std::nullopt},
        {"entry past the list", {0, 4, 0, 0, 5, 'a', 'b'}, std::nullopt},
        {"only other name types", server_name_body({{1, "a.b"}}), std::nullopt},
        {"empty list", {0, 0}, std::nullopt},
        {"valid", server_name_body({{0, "A.b"}}), "a.b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_server_name_extension(c.body), c.want) << c.name;
    }
}

// The usable length may be shorter or longer than the data, and a read must fit within both. The
// cursor moves by 2 on success and stays put on failure.
TEST(SniffReadTest, BigEndianReadStopsAtTheUsableLength) {
    const ByteVec data = {0x12, 0x34, 0x56};
    std::size_t cursor = 0;
    EXPECT_EQ(read_be_u16_at(data, 3, cursor), 0x1234);
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(read_be_u16_at(data, 3, cursor), std::nullopt);
    EXPECT_EQ(cursor, 2u);
    // From position 1 a usable length of 2 leaves one byte, too few for a read; with 3 the bytes
    // 0x34 and 0x56 are in reach.
    cursor = 1;
    EXPECT_EQ(read_be_u16_at(data, 2, cursor), std::nullopt);
    EXPECT_EQ(read_be_u16_at(data, 3, cursor), 0x3456);
    // Positions 7 and 8 lie within the stated length of 9 but outside the 3 real bytes, so the
    // data size has to stop the read.
    cursor = 7;
    EXPECT_EQ(read_be_u16_at(data, 9, cursor), std::nullopt);
}

}  // namespace
}  // namespace vpn_stack::sniff
