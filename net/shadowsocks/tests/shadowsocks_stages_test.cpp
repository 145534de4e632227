// The Shadowsocks stages without sockets: the first flight against bytes computed by an
// independent AES-GCM implementation, sealing of large writes, back-pressure in both
// directions, and every way a server's stream can be malformed or cut short.

#include "net/shadowsocks/shadowsocks_stages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/shadowsocks/obfs_http.hpp"

namespace net::shadowsocks {
namespace {

using runtime::SinkNode;
using runtime::Task;

// Tests the two Shadowsocks client stages in memory: a stage is put in front of a recording sink,
// its task is polled once, and the recorded bytes are compared. The sealing direction is checked
// against fixed golden bytes and by feeding its output to the opening stage, which reads the same
// stream format. The opening direction is fed streams built by a small server model that seals
// under its own salt and can then be damaged or cut. Lowering the sink's per-write limit simulates
// a slow peer, which shows how much each stage holds and that nothing is lost once the peer reads
// again.
struct NoopTarget final : runtime::WakeTarget {
    void wake() noexcept override {}
};

// Drives a task whose stages never wait.
template <class T>
T finish(Task<T> task) {
    // The waker does nothing, so a task that returned Pending would not be polled again; the
    // readiness check below turns such a wait into a test failure.
    runtime::Waker waker(new NoopTarget);
    runtime::Context cx{waker};
    auto polled = task.poll(cx);
    EXPECT_TRUE(polled.is_ready());
    return polled.take();
}

std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The iterator pair copies zero bytes too, which matters because sealed streams are passed around
// as text.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Two digits make one byte, so "0f" gives 15. The bound i + 1 < size drops an odd last digit
    // instead of reading past the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// `bytes` as a list of chunks of at most `piece` bytes.
zbytes::BytesList list_of(std::span<const std::uint8_t> bytes, std::size_t piece) {
    zbytes::BytesList list;
    // `piece` must be above zero or the loop would not advance. Ten bytes with a piece of 4 become
    // chunks of 4, 4 and 2; empty input gives an empty list.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto part = bytes.subspan(at, std::min(piece, bytes.size() - at));
        list.push(zbytes::Bytes::from_vec_with_start(std::vector<std::uint8_t>(part.begin(), part.end()), 0));
    }
    return list;
}

// The last stage of a test chain: keeps what it accepts (at most `accept` bytes per write)
// and how the direction ended.
struct Collector final : runtime::SinkStage {
    std::string bytes;
    // The limit applies to one write, not to the total. Zero models a peer that takes nothing:
    // write then returns 0 and leaves the list as it was.
    std::size_t accept = SIZE_MAX;
    // Counts calls, including those that accept nothing, so a test can check how output was
    // grouped.
    std::size_t writes = 0;
    // Stays empty until shutdown reaches the sink, which separates a direction that was not ended
    // from one that ended in order.
    std::optional<std::string> ended;  // "orderly" or the error text

    Task<common::IoResult<std::size_t>> write(zbytes::BytesList& list, SinkNode*) override {
        ++writes;
        const std::size_t n = std::min(accept, list.len());
        // One write may span several chunks, so the loop takes the smaller of what is left and the
        // front chunk. With accept 10 and chunks of 7, it takes 7 and then 3, leaving 4 in the
        // second chunk.
        for (std::size_t left = n; left > 0;) {
            std::size_t size = 0;
            {
                // The front chunk and its window go out of scope before pop_front changes the list
                // they look into; only the size is carried out of the block.
                const auto front = list.front();
                const auto window = front.value()->as_slice().first(std::min(left, front.value()->len()));
                bytes.append(window.begin(), window.end());
                size = window.size();
            }
            list.pop_front(size);
            left -= size;
        }
        co_return n;
    }
    Task<common::IoResult<void>> shutdown(std::optional<common::IoError> error, SinkNode*) override {
        ended = error ? error->to_string() : "orderly";
        co_return common::IoResult<void>{};
    }
    Task<common::IoResult<void>> flush(SinkNode*) override { co_return common::IoResult<void>{}; }
};

// A stage in front of a collector.
template <class Stage>
struct Chain {
    // Both pointers are borrowed: the nodes under `head` own the stage and the collector, so they
    // are valid only as long as `head` is.
    Stage* stage;
    Collector* sink;
    SinkNode head;

    // `stage` is declared before `head` and so is initialised first. If the members were
    // reordered, s.get() would run after the move and yield null.
    explicit Chain(std::unique_ptr<Stage> s) : stage(s.get()), head(std::move(s)) {
        auto collector = std::make_unique<Collector>();
        // The pointer is taken before the collector is moved into its node, since the unique_ptr
        // is empty afterwards.
        sink = collector.get();
        head.set_next(SinkNode(std::move(collector)));
    }
    // Calls the stage directly with the collector's node as its next, and returns how many input
    // bytes the stage consumed, which can be fewer than the list holds.
    common::IoResult<std::size_t> write(zbytes::BytesList& list) { return finish(stage->write(list, head.next())); }
};

ShadowsocksEndpoint endpoint(bool obfs = false, std::string obfs_host = "") {
    return ShadowsocksEndpoint{"barfoo!", "ss.test", obfs_host, 8388, false, obfs};
}

// A fixed salt makes the sealed output repeatable, which the comparison with golden bytes depends
// on.
const Salt kSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Salt, sealed length 12 + 2 + 2 = 16, sealed address 03 0C "example.test" 01 BB, under the
// password "barfoo!"; computed with another AES-GCM and HKDF implementation.
constexpr std::string_view kGoldenFirstFlight =
    "000102030405060708090a0b0c0d0e0f6f441252ac1e2176a7f84c4769c8da403f6883cc3671df0e3535facc77e940eae9e3d4d922b81"
    "13a981bdda036d168c98d42";

// The target is the address sealed into the stream for the server to reach; the server's own
// address is given separately, through prepare.
Chain<ShadowsocksClientDeviceToInternetSinkStage> upstream(const ShadowsocksEndpoint& ep, ProxyConnectParam target) {
    auto stage = ShadowsocksClientDeviceToInternetSinkStage::create_with_salt(ep, std::move(target), kSalt);
    EXPECT_TRUE(stage.has_value());
    return Chain<ShadowsocksClientDeviceToInternetSinkStage>(std::move(*stage));
}

Chain<ShadowsocksClientInternetToDeviceSinkStage> downstream(const ShadowsocksEndpoint& ep) {
    auto stage = ShadowsocksClientInternetToDeviceSinkStage::create(ep);
    EXPECT_TRUE(stage.has_value());
    return Chain<ShadowsocksClientInternetToDeviceSinkStage>(std::move(*stage));
}

const runtime::ConnectAddr kServerAddr = runtime::ConnectAddr::from_domain("ss.test", 8388);

TEST(ShadowsocksDeviceToInternetTest, FirstFlightMatchesTheGoldenBytes) {
    const std::string golden = text_of(from_hex(kGoldenFirstFlight));
    // 66 is the 16-byte salt, the length record of 2 + 16 bytes and the address record of 16 + 16
    // bytes. The address takes 16 bytes: type, length, 12 for the name and 2 for the port.
    ASSERT_EQ(golden.size(), 66u);
    struct Case {
        std::string name;
        ShadowsocksEndpoint ep;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", endpoint(), golden},
        {"obfuscated with its own host", endpoint(true, "cdn.test"),
         obfs_http_request_header("cdn.test", 66) + golden},
        {"obfuscated with the server as host", endpoint(true), obfs_http_request_header("ss.test", 66) + golden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chain for each case, because the first flight is sent once per stage.
        auto chain = upstream(c.ep, ProxyConnectParam::from_domain("example.test", 443));
        chain.head.prepare(kServerAddr);
        // prepare only queues the first flight. The flush below sends it although no client data
        // was written, after which nothing is pending.
        EXPECT_TRUE(chain.stage->has_pending_work());
        ASSERT_TRUE(finish(chain.head.flush_chain()).has_value());
        EXPECT_EQ(chain.sink->bytes, c.expected);
        EXPECT_FALSE(chain.stage->has_pending_work());
    }
    const std::string header = obfs_http_request_header("cdn.test", 66);
    // The fixed length leaves out the two variable parts, the host and the decimal digits of the
    // body length. "66" has two digits, hence the 2.
    EXPECT_EQ(header.size() - std::string_view("cdn.test").size() - 2, kObfsRequestFixedLen);
    EXPECT_TRUE(header.find("\r\nHost: cdn.test\r\n") != std::string::npos);
    EXPECT_TRUE(header.ends_with("\r\nContent-Length: 66\r\n\r\n"));
}

// What a server reads: the target address and then the client's bytes, opened by the
// decrypting stage (the stream format is the same both ways).
std::string open_stream(const std::string& sealed) {
    auto chain = downstream(endpoint());
    auto list = list_of(bytes_of(sealed), 4096);
    // A write may consume only part of the list, so it is repeated until the list is empty.
    while (!list.is_empty()) {
        EXPECT_TRUE(chain.write(list).has_value());
    }
    // Ending the stream makes a cut record show up as an error, so success here also proves that
    // the sealed text ended on a chunk boundary.
    EXPECT_TRUE(finish(chain.stage->shutdown(std::nullopt, chain.head.next())).has_value());
    return chain.sink->bytes;
}

TEST(ShadowsocksDeviceToInternetTest, LargeWritesAreSealedInPiecesOfAtMost16383Bytes) {
    std::vector<std::uint8_t> data(40000);
    // The pattern repeats every 256 bytes and 16,383 is not a multiple of 256, so pieces sealed in
    // the wrong order would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto chain = upstream(endpoint(), ProxyConnectParam::from_domain("example.test", 443));
    chain.head.prepare(kServerAddr);
    auto list = list_of(data, data.size());
    auto consumed = chain.write(list);
    ASSERT_TRUE(consumed.has_value());
    // The count covers the client's bytes only; the first flight and the seals do not add to it.
    EXPECT_EQ(*consumed, 40000u);
    EXPECT_TRUE(list.is_empty());
    // Three pieces of 16,383, 16,383 and 7,234 bytes, 34 bytes of seal each, behind the first flight.
    EXPECT_EQ(chain.sink->bytes.size(), 66u + (16383 + 34) * 2 + (7234 + 34));
    EXPECT_EQ(chain.sink->bytes.substr(0, 66), text_of(from_hex(kGoldenFirstFlight)));
    // The literal is split after \x0c because the "e" of "example" is a hex digit and would be
    // read as part of the escape. 03 marks a domain, 0C is its length of 12, and 01 BB is port
    // 443.
    const std::string address = "\x03\x0c" "example.test\x01\xbb";
    EXPECT_EQ(open_stream(chain.sink->bytes), address + text_of(data));
}

TEST(ShadowsocksDeviceToInternetTest, AStalledConnectionHoldsOnePieceAtATime) {
    // prepare is not called here, so no address is queued and the opened stream at the end is the
    // data alone.
    auto chain = upstream(endpoint(), ProxyConnectParam::from_domain("example.test", 443));
    chain.sink->accept = 0;
    std::vector<std::uint8_t> data(40000, 'x');
    auto list = list_of(data, data.size());
    auto first = chain.write(list);
    ASSERT_TRUE(first.has_value());
    // The stage consumes one piece although the sink took nothing: it seals the piece and keeps
    // it. Until that piece has gone out the next write consumes 0, which bounds memory and passes
    // the stall back to the caller.
    EXPECT_EQ(*first, 16383u);
    auto second = chain.write(list);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 0u);
    EXPECT_TRUE(chain.stage->has_pending_work());
    chain.sink->accept = SIZE_MAX;
    while (!list.is_empty()) {
        ASSERT_TRUE(chain.write(list).has_value());
    }
    // An empty list does not mean that everything was sent, since the stage may still hold a
    // sealed piece; the flush pushes it out.
    ASSERT_TRUE(finish(chain.head.flush_chain()).has_value());
    EXPECT_EQ(open_stream(chain.sink->bytes), text_of(data));
}

TEST(ShadowsocksDeviceToInternetTest, Errors) {
    {
        SCOPED_TRACE("a domain of 256 bytes is refused once, before anything is sent");
        auto chain = upstream(endpoint(), ProxyConnectParam::from_domain(std::string(256, 'a'), 80));
        chain.head.prepare(kServerAddr);
        // The refusal is itself pending work, so the flush reports it without any client data. It
        // is cleared once reported, so the last check in this block finds nothing pending.
        EXPECT_TRUE(chain.stage->has_pending_work());
        auto flushed = finish(chain.head.flush_chain());
        ASSERT_FALSE(flushed.has_value());
        EXPECT_EQ(flushed.error().kind(), common::IoErrorKind::InvalidInput);
        EXPECT_EQ(flushed.error().to_string(), "domain is too long");
        EXPECT_TRUE(chain.sink->bytes.empty());
        EXPECT_FALSE(chain.stage->has_pending_work());
    }
    {
        SCOPED_TRACE("a domain of 255 bytes is sent");
        auto chain = upstream(endpoint(), ProxyConnectParam::from_domain(std::string(255, 'a'), 80));
        chain.head.prepare(kServerAddr);
        ASSERT_TRUE(finish(chain.head.flush_chain()).has_value());
        // The length field is one byte, so 255 (FF) is the longest name that fits. Port 80 is 00
        // 50, and its size is passed explicitly because the zero byte would otherwise end the
        // string.
        EXPECT_EQ(open_stream(chain.sink->bytes), "\x03\xff" + std::string(255, 'a') + std::string("\x00\x50", 2));
    }
    {
        SCOPED_TRACE("without a next stage");
        auto stage = ShadowsocksClientDeviceToInternetSinkStage::create(endpoint(),
                                                                        ProxyConnectParam::from_domain("a.test", 1));
        ASSERT_TRUE(stage.has_value());
        auto list = list_of(bytes_of("data"), 4);
        // With a null next the stage has nowhere to send, and it returns an error instead of using
        // the pointer.
        auto written = finish((*stage)->write(list, nullptr));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), common::IoErrorKind::BrokenPipe);
        EXPECT_EQ(written.error().to_string(), "shadowsocks downstream sink is required");
    }
}

// A server's side of the stream: its salt, then chunks sealed under the subkey of that salt.
class ServerStream {
public:
    ServerStream() {
        // Differs from kSalt, so the reply stage can open the stream only by deriving its subkey
        // from the salt it receives.
        const Salt salt = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        bytes_.assign(salt.begin(), salt.end());
        // One cipher serves the whole stream and must seal the records in the order they are sent,
        // because a record's nonce follows from its position.
        cipher_.emplace(*AeadCipher::create(*derive_subkey(*derive_master_key("barfoo!"), salt), AeadCipher::Mode::Seal));
    }
    // A chunk whose length record announces `announced` (the payload's own length by default).
    ServerStream& chunk(std::string_view payload, std::optional<std::size_t> announced = std::nullopt) {
        const std::size_t n = announced.value_or(payload.size());
        // High byte first: 5 becomes 00 05 and 0x4000 becomes 40 00. Only the low 16 bits are
        // kept.
        const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        // The length and the payload are sealed as separate records, each with its own tag, so a
        // chunk adds 34 bytes to its payload.
        seal(length);
        seal(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        return *this;
    }
    std::string str() const { return text_of(bytes_); }

private:
    void seal(std::span<const std::uint8_t> in) {
        // The output needs room for the tag behind the ciphertext: "hello" turns 5 bytes into 21.
        std::vector<std::uint8_t> out(in.size() + kTagLen);
        EXPECT_TRUE(cipher_->seal(in, out).has_value());
        bytes_.insert(bytes_.end(), out.begin(), out.end());
    }

    std::vector<std::uint8_t> bytes_;
    std::optional<AeadCipher> cipher_;
};

std::string flip_bit(std::string bytes, std::size_t at) {
    // Changes one bit and keeps the length, so a failure comes from authentication and not from
    // truncation. `at` must lie inside the text.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

struct StreamCase {
    std::string name;
    bool obfs;
    std::string stream;
    // What the client must have received by the end, also when the case ends in an error.
    std::string output;
    // Empty: the stream ends cleanly.
    std::string error;
};

// Feeds the case's stream to the reply stage, at most `write_size` bytes a write (in chunks of
// 7 bytes), then ends it.
void expect_stream(const StreamCase& c, std::size_t write_size = SIZE_MAX) {
    SCOPED_TRACE(c.name);
    auto chain = downstream(endpoint(c.obfs));
    const auto stream = bytes_of(c.stream);
    common::IoResult<void> result;
    // `n` is set in the body before the step adds it to `at`. The last slice is cut to what
    // remains, and `write_size` must be above zero for the loop to end.
    for (std::size_t at = 0, n = 0; result && at < stream.size(); at += n) {
        n = std::min(write_size, stream.size() - at);
        auto list = list_of(std::span(stream).subspan(at, n), 7);
        // Repeats until this slice is consumed or a write fails. The first error stops both loops
        // and is the one compared below.
        while (result && !list.is_empty()) {
            auto written = chain.write(list);
            if (!written) result = std::unexpected(written.error());
        }
    }
    // Shutdown runs only if the writes succeeded, so a truncation found at the end cannot replace
    // an earlier error.
    if (result) {
        result = finish(chain.stage->shutdown(std::nullopt, chain.head.next()));
    }
    // Checked before the outcome, so failing cases also pin down how much plaintext got out before
    // the error.
    EXPECT_EQ(chain.sink->bytes, c.output);
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(chain.sink->ended, "orderly");
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.error);
    }
}

const std::string kUpgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

TEST(ShadowsocksInternetToDeviceTest, ServerStreams) {
    // The layout, for the offsets used below: salt at 0, first length record at 16, "hello" at 34,
    // second length record at 55, " world" at 73, end at 95. Cutting 5 bytes therefore lands in
    // the second payload, and 16 + 18 + 21 + 4 = 59 lies four bytes into the second length record.
    const std::string hello = ServerStream().chunk("hello").chunk(" world").str();
    const std::string crypto = "shadowsocks crypto failure";
    // No bytes at all, or a salt alone, is an orderly end; part of a salt is an error. The streams
    // arrive in one write here: a cut second chunk still lets "hello" through, while a damaged
    // last tag yields no output at all.
    const StreamCase cases[] = {
        {"two chunks", false, hello, "hello world", ""},
        {"behind an obfuscation response", true, kUpgrade + hello, "hello world", ""},
        {"behind an HTTP/1.0 obfuscation response", true, "HTTP/1.0 200 OK\r\n\r\n" + hello, "hello world", ""},
        {"an empty stream", false, "", "", ""},
        {"salt and then the end", false, ServerStream().str(), "", ""},
        {"ten salt bytes and then the end", false, ServerStream().str().substr(0, 10), "",
         "truncated shadowsocks salt"},
        {"cut inside a payload", false, hello.substr(0, hello.size() - 5), "hello", "truncated shadowsocks tcp chunk"},
        {"cut inside a length record", false, hello.substr(0, 16 + 18 + 21 + 4), "hello",
         "truncated shadowsocks tcp chunk"},
        {"a length of 0x4000", false, ServerStream().chunk("x", 0x4000).str(), "", "invalid shadowsocks payload length"},
        {"a flipped bit in the salt", false, flip_bit(hello, 3), "", crypto},
        {"a flipped bit in the first length record", false, flip_bit(hello, 16), "", crypto},
        {"a flipped bit in a length tag", false, flip_bit(hello, 16 + 17), "", crypto},
        {"a flipped bit in the first payload", false, flip_bit(hello, 16 + 18), "", crypto},
        {"a flipped bit in the last tag", false, flip_bit(hello, hello.size() - 1), "", crypto},
        {"an HTTP/2 obfuscation response", true, "HTTP/2 200\r\n\r\n" + hello, "", "invalid http obfs response header"},
        {"an obfuscation response that never ends", true, "HTTP/1.1 101 Switching", "",
         "http obfs response ended before header was complete"},
        {"three bytes of obfuscation response", true, "HTT", "",
         "http obfs response ended before header was complete"},
        {"an obfuscation response over 16 KiB", true, "HTTP/1.1 200 OK\r\nX: " + std::string(16400, 'a'), "",
         "http obfs response header is too large"},
    };
    // Whole in one read, a header over the limit is refused all the same.
    const std::string long_header = "HTTP/1.1 200 OK\r\nX: " + std::string(16400, 'a') + "\r\n\r\n";
    // Unlike the oversized case in the table, this header is complete and has sealed data behind
    // it, so finding the end of the header must not bypass the size check.
    const auto long_read = ObfsHttpResponseReader().header_len(bytes_of(long_header + hello), false);
    ASSERT_FALSE(long_read.has_value());
    EXPECT_EQ(long_read.error().to_string(), "http obfs response header is too large");
    for (const auto& c : cases) {
        expect_stream(c);
    }
}

// A server that sends its response header a byte at a time: the header's end is split
// between reads at each of its places, and the limit holds.
TEST(ShadowsocksInternetToDeviceTest, AnObfuscationResponseSentAByteAtATime) {
    const std::string hello = ServerStream().chunk("hello").chunk(" world").str();
    // One filler line is 16,012 bytes. With the 17-byte status line and the closing blank line the
    // header is 16,031 bytes, just under 16 KiB (16,384); two fillers make 32,043 and exceed it.
    // The unending header stays below the limit, so its error comes from the end of the stream and
    // not from its size.
    const std::string filler = "X-Filler: " + std::string(16000, 'a') + "\r\n";
    const StreamCase cases[] = {
        {"an upgrade", true, kUpgrade + hello, "hello world", ""},
        {"a header near its limit", true, "HTTP/1.1 200 OK\r\n" + filler + "\r\n" + hello, "hello world", ""},
        {"a header over its limit", true, "HTTP/1.1 200 OK\r\n" + filler + filler + "\r\n" + hello, "",
         "http obfs response header is too large"},
        {"a header that never ends", true, "HTTP/1.1 200 OK\r\n" + filler, "",
         "http obfs response ended before header was complete"},
    };
    for (const auto& c : cases) {
        // A write size of 1 also splits the salt, the length records and the tags, so the stage
        // has to keep partial records between writes.
        expect_stream(c, 1);
    }
}

TEST(ShadowsocksInternetToDeviceTest, ATruncatedStreamEndsTheClientSideWithTheError) {
    const std::string hello = ServerStream().chunk("hello").chunk(" world").str();
    auto chain = downstream(endpoint());
    // Only the last byte of the second tag is missing. The write still succeeds, since more bytes
    // could follow, and the error appears only at shutdown.
    auto list = list_of(bytes_of(hello.substr(0, hello.size() - 1)), 64);
    ASSERT_TRUE(chain.write(list).has_value());
    auto result = finish(chain.stage->shutdown(std::nullopt, chain.head.next()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), common::IoErrorKind::UnexpectedEof);
    EXPECT_EQ(chain.sink->bytes, "hello");
    // shutdown was called without an error, yet the sink is ended with one: the stage passes the
    // truncation on, so the client side does not take a cut reply for a complete one.
    EXPECT_EQ(chain.sink->ended, "truncated shadowsocks tcp chunk");
}

TEST(ShadowsocksInternetToDeviceTest, ABulkReadReachesTheClientInWritesOfFourChunks) {
    ServerStream server;
    std::string expected;
    // One letter per chunk makes a lost, repeated or reordered chunk visible in the comparison.
    for (char c : std::string("abcdefgh")) {
        const std::string payload(kMaxPayload, c);
        server.chunk(payload);
        expected += payload;
    }
    const std::string stream = server.str();
    auto chain = downstream(endpoint());
    auto list = list_of(bytes_of(stream), stream.size());
    while (!list.is_empty()) {
        ASSERT_TRUE(chain.write(list).has_value());
    }
    EXPECT_EQ(chain.sink->bytes, expected);
    // Eight full chunks at four per write give two writes. More would mean smaller batches, each
    // costing another call to the next stage.
    EXPECT_EQ(chain.sink->writes, 2u);
}

TEST(ShadowsocksInternetToDeviceTest, AClientThatTakesNothingStopsTheServerBytesAtTheRawLimit) {
    ServerStream server;
    std::string expected;
    for (char c : std::string("abcdefghij")) {
        const std::string payload(kMaxPayload, c);
        server.chunk(payload);
        expected += payload;
    }
    const std::string stream = server.str();
    auto chain = downstream(endpoint());
    chain.sink->accept = 0;
    auto list = list_of(bytes_of(stream), 1500);
    auto first = chain.write(list);
    ASSERT_TRUE(first.has_value());
    // Ten full chunks are more than the raw limit. With a client that takes nothing, the stage
    // buffers exactly kRawLimit sealed bytes, even though the list is cut into 1,500-byte chunks
    // that need not line up with the limit.
    EXPECT_EQ(*first, kRawLimit);
    auto second = chain.write(list);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 0u);
    EXPECT_TRUE(chain.stage->has_pending_work());
    // What was not consumed stays in the caller's list, so the stall reaches the server's side and
    // the stage's buffer stops growing.
    EXPECT_EQ(list.len(), stream.size() - kRawLimit);

    chain.sink->accept = 1000;
    // Both conditions are needed: after the list is empty the stage can still hold data, because
    // the client takes only 1,000 bytes per write. From then on flush alone drives the rest out.
    while (!list.is_empty() || chain.stage->has_pending_work()) {
        if (list.is_empty()) {
            ASSERT_TRUE(finish(chain.stage->flush(chain.head.next())).has_value());
        } else {
            ASSERT_TRUE(chain.write(list).has_value());
        }
    }
    // A clean shutdown confirms that no partial chunk was left behind; the comparison after it
    // shows that the stall lost and reordered nothing.
    ASSERT_TRUE(finish(chain.stage->shutdown(std::nullopt, chain.head.next())).has_value());
    EXPECT_EQ(chain.sink->bytes, expected);
}

TEST(ShadowsocksCryptoTest, NoncesCountUpLittleEndian) {
    NonceGen nonces;
    // The first call returns the all-zero nonce, so advance hands out the value from before the
    // step. The count is expected in byte 0 with the remaining bytes zero; sealer and opener must
    // agree on this order or the tags would not verify.
    for (std::uint8_t expected = 0; expected < 3; ++expected) {
        const auto nonce = nonces.advance();
        ASSERT_TRUE(nonce.has_value());
        Nonce want{};
        want[0] = expected;
        EXPECT_EQ(*nonce, want);
    }
}

}  // namespace
}  // namespace net::shadowsocks
