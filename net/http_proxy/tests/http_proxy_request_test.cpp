// Local proxy requests: every request form, the target rules, the proxy id header, the
// headers that must not reach the target, and the header-read checks.

#include "net/http_proxy/http_proxy_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net::http_proxy {
namespace {

// Copies the text into a chunk that owns its bytes, so the chunk outlives the view.
zbytes::Bytes chunk_of(std::string_view text) {
    return zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(text.begin(), text.end()), 0);
}

// Joins the chunks first, so a comparison depends on the bytes and not on how the list is divided.
std::string text_of(const zbytes::BytesList& list) {
    const auto bytes = flatten_bytes_list(list);
    return std::string(bytes.begin(), bytes.end());
}

// "v4 192.0.2.7:80", "v6 [2001:db8::1]:443" or "domain a.test:443".
std::string describe(const ProxyConnectParam& target) {
    const char* kind = target.v4() ? "v4 " : target.v6() ? "v6 " : "domain ";
    return kind + target.to_string();
}

// Cuts `raw` at its header end the way the header read does (the bytes arrive in two chunks,
// split inside the header) and parses it.
common::IoResult<HttpProxyRequest> parse(const std::string& raw) {
    zbytes::BytesList list;
    // Halving puts the break at a different place in each request. The 27 bytes of "CONNECT a.test
    // HTTP/1.1" with its blank line are cut at 13, in the middle of the host name; a bare blank
    // line is cut at 2, so the header end itself spans both chunks.
    const std::size_t cut = raw.size() / 2;
    list.push(chunk_of(std::string_view(raw).substr(0, cut)));
    list.push(chunk_of(std::string_view(raw).substr(cut)));
    const auto flat = flatten_bytes_list(list);
    const auto end = find_http_header_end(flat);
    // Each raw request in the tables needs a complete blank line, because end is dereferenced
    // right below and this check does not stop the function.
    EXPECT_TRUE(end.has_value()) << raw;
    // The first part is the header up to and including the blank line; the second is what the
    // client sent after it, which the parser takes over as the tail of the pending bytes.
    auto split = split_pending_header(std::move(list), *end);
    EXPECT_TRUE(split.has_value());
    return parse_http_proxy_request(split->first, std::move(split->second));
}

struct Accepted {
    std::string name;
    std::string raw;
    HttpProxyRequest::Kind kind;
    // Written in the format of describe, so it fixes the address family as well as host and port.
    std::string target;
    // Empty when the request has no proxy id header. Negative ids are valid, as the -7 case shows.
    std::optional<std::int32_t> proxy_id;
    // Everything sent to the target first.
    std::string forwarded;
};

TEST(HttpProxyRequestTest, AcceptedRequests) {
    using Kind = HttpProxyRequest::Kind;
    const Accepted cases[] = {
        {"connect to a domain", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", Kind::Connect,
         "domain example.test:443", std::nullopt, ""},
        {"connect in lower case with early client bytes", "connect example.test:443 HTTP/1.0\r\n\r\n\x16\x03\x01",
         Kind::Connect, "domain example.test:443", std::nullopt, "\x16\x03\x01"},
        {"connect to a bracketed ipv6 address", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "v6 [2001:db8::1]:443", std::nullopt, ""},
        {"connect to a bracketed ipv4 address", "CONNECT [192.0.2.1]:8443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "v4 192.0.2.1:8443", std::nullopt, ""},
        {"connect with a plus before the port", "CONNECT a.test:+443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "domain a.test:443", std::nullopt, ""},
        {"connect with a proxy id", "CONNECT a.test:443 HTTP/1.1\r\nx-zev-proxy-id:  42 \r\n\r\n", Kind::Connect,
         "domain a.test:443", 42, ""},
        {"absolute form without path", "GET http://192.0.2.7 HTTP/1.1\r\nAccept: */*\r\n\r\n", Kind::Plain,
         "v4 192.0.2.7:80", std::nullopt,
         "GET / HTTP/1.1\r\nAccept: */*\r\nHost: 192.0.2.7\r\nConnection: close\r\n\r\n"},
        {"absolute form with a query only", "GET http://192.0.2.7?a=1 HTTP/1.0\r\nHost: 192.0.2.7\r\n\r\n",
         Kind::Plain, "v4 192.0.2.7:80", std::nullopt,
         "GET /?a=1 HTTP/1.0\r\nHost: 192.0.2.7\r\nConnection: close\r\n\r\n"},
        {"absolute form with port, path and body",
         "POST http://192.0.2.7:8080/x HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nContent-Length: 4\r\n\r\nBODY", Kind::Plain,
         "v4 192.0.2.7:8080", std::nullopt,
         "POST /x HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nContent-Length: 4\r\nConnection: close\r\n\r\nBODY"},
        {"origin form takes the target from Host", "GET /p?q HTTP/1.1\r\nHOST: 192.0.2.7:8080\r\n\r\n", Kind::Plain,
         "v4 192.0.2.7:8080", std::nullopt, "GET /p?q HTTP/1.1\r\nHOST: 192.0.2.7:8080\r\nConnection: close\r\n\r\n"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n", Kind::Plain, "domain a.test:80", std::nullopt,
         "OPTIONS * HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"the method is forwarded as sent", "get http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", Kind::Plain,
         "domain a.test:80", std::nullopt, "get / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
        {"proxy headers and hop-by-hop headers stay with the proxy",
         "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Zev-Proxy-Id: -7\r\nProxy-Authorization: Basic dTpw\r\n"
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Trace\r\nKeep-Alive: timeout=5\r\n"
         "X-Trace: 1\r\nCookie: c=1\r\n\r\n",
         Kind::Plain, "domain a.test:80", -7, "GET / HTTP/1.1\r\nHost: a.test\r\nCookie: c=1\r\nConnection: close\r\n\r\n"},
        {"a line without a colon is forwarded", "GET / HTTP/1.1\r\nHost: a.test\r\nodd line\r\n\r\n", Kind::Plain,
         "domain a.test:80", std::nullopt, "GET / HTTP/1.1\r\nHost: a.test\r\nodd line\r\nConnection: close\r\n\r\n"},
        {"loopback alias in any case with trailing dots", "CONNECT LocalTest.ME..:443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "v4 127.0.0.1:443", std::nullopt, ""},
        {"a name under the loopback alias", "GET / HTTP/1.1\r\nHost: api.localtest.me:8080\r\n\r\n", Kind::Plain,
         "v4 127.0.0.1:8080", std::nullopt, "GET / HTTP/1.1\r\nHost: api.localtest.me:8080\r\nConnection: close\r\n\r\n"},
        {"a name that only ends like the loopback alias", "CONNECT xlocaltest.me:443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "domain xlocaltest.me:443", std::nullopt, ""},
        {"a non-ascii host name stays a name", "CONNECT b\xC3\xBC" "cher.test:443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "domain b\xC3\xBC" "cher.test:443", std::nullopt, ""},
        {"a domain keeps its case and trailing dot", "CONNECT Mixed.Test.:443 HTTP/1.1\r\n\r\n", Kind::Connect,
         "domain Mixed.Test.:443", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = parse(c.raw);
        // Stops the test here on a rejected request, since the checks below dereference the
        // result.
        ASSERT_TRUE(request.has_value()) << request.error().to_string();
        EXPECT_EQ(request->kind, c.kind);
        EXPECT_EQ(describe(request->target), c.target);
        EXPECT_EQ(request->proxy_id, c.proxy_id);
        EXPECT_EQ(text_of(request->pending), c.forwarded);
    }
}

struct Rejected {
    std::string name;
    std::string raw;
    // Compared in full, so rewording a parser message means changing its case here.
    std::string error;
};

// Several cases fix which check wins when a request breaks more than one rule. An HTTP/2 CONNECT
// with two proxy ids must report the version, so the version has to be checked before the headers
// are read.
TEST(HttpProxyRequestTest, RejectedRequests) {
    // Number limits are probed from just outside: port 65536 is one above the largest port, and id
    // 4294967296 is 2 to the power 32, too big for a 32-bit value. Two proxy ids are refused even
    // when both are 1 and the header names differ in case. The method may be in lower case, but
    // the version and the http scheme may not.
    const Rejected cases[] = {
        {"not utf-8", "GET / HTTP/1.1\r\nHost: a\xC0\xAF\r\n\r\n", "http proxy request is not valid utf-8"},
        {"empty request line", "\r\n\r\n", "missing http method"},
        {"method alone", "CONNECT\r\n\r\n", "missing http connect target"},
        {"no version", "GET /\r\n\r\n", "missing http version"},
        {"four tokens", "GET / HTTP/1.1 extra\r\n\r\n", "malformed http request line"},
        {"connect version in lower case", "CONNECT a.test:443 http/1.1\r\n\r\n",
         "unsupported http version for CONNECT"},
        {"version checked before the headers", "CONNECT a.test:443 HTTP/2\r\nX-Zev-Proxy-Id: 1\r\nX-Zev-Proxy-Id: 1\r\n\r\n",
         "unsupported http version for CONNECT"},
        {"plain request of another version", "GET http://a.test/ HTTP/2.0\r\n\r\n", "unsupported http version"},
        {"connect without port", "CONNECT a.test HTTP/1.1\r\n\r\n", "CONNECT target must be host:port"},
        {"connect to bracketed ipv6 without port", "CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n",
         "CONNECT target must be host:port"},
        {"connect with user information", "CONNECT user@a.test:443 HTTP/1.1\r\n\r\n",
         "CONNECT target must be host:port"},
        {"connect to unbracketed ipv6", "CONNECT 2001:db8::1:443 HTTP/1.1\r\n\r\n", "invalid bracketed CONNECT target"},
        {"connect port too large", "CONNECT a.test:65536 HTTP/1.1\r\n\r\n", "CONNECT target port is invalid"},
        {"connect port negative", "CONNECT a.test:-1 HTTP/1.1\r\n\r\n", "CONNECT target port is invalid"},
        {"connect port empty", "CONNECT a.test: HTTP/1.1\r\n\r\n", "CONNECT target port is invalid"},
        {"connect without host", "CONNECT :443 HTTP/1.1\r\n\r\n", "CONNECT target host is empty"},
        {"connect to empty brackets", "CONNECT []:443 HTTP/1.1\r\n\r\n", "CONNECT target host is empty"},
        {"connect to brackets without closing", "CONNECT [2001:db8::1:443 HTTP/1.1\r\n\r\n",
         "invalid bracketed CONNECT target"},
        {"connect with text after the brackets", "CONNECT [2001:db8::1]x HTTP/1.1\r\n\r\n",
         "invalid bracketed CONNECT target"},
        {"connect to a bracketed name", "CONNECT [a.test]:443 HTTP/1.1\r\n\r\n", "invalid bracketed CONNECT target"},
        {"connect bracketed with empty port", "CONNECT [2001:db8::1]: HTTP/1.1\r\n\r\n",
         "CONNECT target port is invalid"},
        {"two proxy ids", "CONNECT a.test:443 HTTP/1.1\r\nX-Zev-Proxy-Id: 1\r\nx-zev-proxy-id: 1\r\n\r\n",
         "duplicate X-Zev-Proxy-Id header"},
        {"proxy id out of range", "GET / HTTP/1.1\r\nHost: a.test\r\nX-Zev-Proxy-Id: 4294967296\r\n\r\n",
         "X-Zev-Proxy-Id is invalid"},
        {"proxy id with letters", "GET / HTTP/1.1\r\nHost: a.test\r\nX-Zev-Proxy-Id: 12a\r\n\r\n",
         "X-Zev-Proxy-Id is invalid"},
        {"proxy id empty", "GET / HTTP/1.1\r\nHost: a.test\r\nX-Zev-Proxy-Id:\r\n\r\n", "X-Zev-Proxy-Id is invalid"},
        {"https absolute form", "GET https://a.test/ HTTP/1.1\r\n\r\n",
         "only http:// absolute-form targets are supported"},
        {"scheme in upper case", "GET HTTP://a.test/ HTTP/1.1\r\n\r\n",
         "only http:// absolute-form targets are supported"},
        {"empty authority", "GET http:///x HTTP/1.1\r\n\r\n", "http request target authority is empty"},
        {"fragment after the path", "GET http://a.test/x#frag HTTP/1.1\r\n\r\n",
         "http request target must not include a fragment"},
        {"fragment right after the authority", "GET http://a.test#frag HTTP/1.1\r\n\r\n",
         "http request target must not include a fragment"},
        {"user information in the url", "GET http://u@a.test/ HTTP/1.1\r\n\r\n",
         "userinfo in http proxy target is not supported"},
        {"url port too large", "GET http://a.test:70000/ HTTP/1.1\r\n\r\n", "target port is invalid"},
        {"origin form without Host", "GET /p HTTP/1.1\r\nAccept: */*\r\n\r\n",
         "plain http proxy request is missing Host header"},
        {"Host of spaces only", "GET /p HTTP/1.1\r\nHost:    \r\n\r\n", "Host header is empty"},
        {"Host with unbracketed ipv6", "GET /p HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n", "ipv6 targets must use brackets"},
        {"Host without name", "GET /p HTTP/1.1\r\nHost: :80\r\n\r\n", "target host is empty"},
        {"bracketed Host that is no address", "GET /p HTTP/1.1\r\nHost: [x]\r\n\r\n", "invalid bracketed target"},
        {"relative target", "GET p HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "unsupported http request target for proxy request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = parse(c.raw);
        ASSERT_FALSE(request.has_value());
        // Parse failures share this one kind, which keeps them apart from the InvalidData and
        // UnexpectedEof of a failed header read.
        EXPECT_EQ(request.error().kind(), common::IoErrorKind::InvalidInput);
        EXPECT_EQ(request.error().to_string(), c.error);
    }
}

// Covers the decision made after each read, where an empty result means no error, and then the
// search for the header end.
TEST(HttpProxyRequestTest, HeaderReadChecks) {
    const std::string complete = "GET / HTTP/1.1\r\n\r\n";
    const std::string partial = "GET / HTTP/1.1\r\n";
    // The span only borrows the string. The temporaries passed in at the end of this test live
    // until their full expression is done, which is long enough for the search.
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    struct Case {
        std::string name;
        std::string flattened;
        // Counts only what the latest read brought, not the total: the first case has 16 bytes
        // collected but 5 added.
        std::size_t added;
        bool eof;
        std::optional<common::IoErrorKind> kind;
        std::string error;
    };
    // With the header still incomplete, a read of zero bytes and an end of stream are different
    // errors. An end of stream after a complete header is no error, so a client may send its
    // request and close its sending side at once.
    const Case cases[] = {
        {"bytes arrived", partial, 5, false, std::nullopt, ""},
        {"a read that brought nothing", partial, 0, false, common::IoErrorKind::InvalidData,
         "http proxy request read returned no data before header was complete"},
        {"end of stream before the header end", partial, 3, true, common::IoErrorKind::UnexpectedEof,
         "http proxy request ended before header was complete"},
        {"end of stream right after a complete header", complete, 4, true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = handle_http_proxy_header_read_result(bytes(c.flattened), c.added, c.eof);
        // Once this holds, an error implies an expected kind, so c.kind can be dereferenced below.
        ASSERT_EQ(error.has_value(), c.kind.has_value());
        if (error) {
            EXPECT_EQ(error->kind(), *c.kind);
            EXPECT_EQ(error->to_string(), c.error);
        }
    }
    EXPECT_FALSE(find_http_header_end(bytes("\r\n\r")).has_value());
    // The first blank line wins and the result is the offset just after it: one byte of text plus
    // four of line ends gives 5, and the later blank line is ignored.
    EXPECT_EQ(find_http_header_end(bytes("a\r\n\r\nb\r\n\r\n")), 5u);
}

}  // namespace
}  // namespace net::http_proxy
