#pragma once
// A lenient, read-only reader of the engine's diagnostics messages (Cap'n Proto, unpacked
// stream framing), written by hand so that it needs no schema code and survives any input.
//
// Only the framing, the root pointer and text and data reads report errors. Below the root,
// field reads, struct fields and struct lists fall back to 0, absent or empty. Every read is
// checked against its segment, all offsets are 64-bit, and far-pointer chains are bounded,
// so no input makes a read leave the message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class CapnpError { truncated, invalidPointer, invalidSegment, unexpectedKind };

// The member name: "truncated", "invalidPointer", ...
std::string_view capnpErrorText(CapnpError error);

template <class T>
using CapnpResult = std::expected<T, CapnpError>;

// The element-size code of a list pointer (three bits on the wire, so every code has a member).
enum class CapnpListElementSize : std::uint8_t {
    void_ = 0,
    bit = 1,
    byte = 2,
    twoBytes = 3,
    fourBytes = 4,
    eightBytes = 5,
    pointer = 6,
    composite = 7,
};

enum class CapnpPointerKind { null, structPointer, listPointer };

struct CapnpPointerTarget {
    std::int64_t segmentIndex = 0;
    std::int64_t byteOffset = 0;
    // The pointer itself, or the tag word of a double-far pointer.
    std::uint64_t word = 0;
    CapnpPointerKind kind = CapnpPointerKind::null;
};

class CapnpMessage;

// The little-endian unsigned integer at `offset`; `offset` + width must not exceed the size.
std::uint16_t readUInt16LE(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t readUInt32LE(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t readUInt64LE(std::span<const std::uint8_t> bytes, std::size_t offset);

// A view of one struct of a message, which must outlive it. Section bounds are not checked
// when the view is made; each read is.
struct CapnpStructReader {
    const CapnpMessage* message = nullptr;
    std::int64_t segmentIndex = 0;
    std::int64_t dataByteOffset = 0;
    std::int64_t dataWords = 0;
    std::int64_t pointerByteOffset = 0;
    std::int64_t pointerWords = 0;

    // Fields by byte offset in the data section (bit offset for bitAt); 0 (false) when the
    // field is not wholly inside the data section or its bytes are not inside the segment.
    std::uint8_t uint8At(std::int64_t byteOffset) const;
    std::uint16_t uint16At(std::int64_t byteOffset) const;
    std::uint32_t uint32At(std::int64_t byteOffset) const;
    std::uint64_t uint64At(std::int64_t byteOffset) const;
    std::int64_t int64At(std::int64_t byteOffset) const;
    bool bitAt(std::int64_t bitOffset) const;

    // The text of pointer `index`: empty past the pointer section, for a null pointer, for a
    // list of count 0 or 1, and for bytes that are not UTF-8. The last byte (the NUL) is dropped.
    CapnpResult<std::string> text(std::int64_t index) const;
    // The bytes of pointer `index`; absent past the pointer section or for a null pointer.
    CapnpResult<std::optional<std::vector<std::uint8_t>>> data(std::int64_t index) const;
    // Absent on any failure.
    std::optional<CapnpStructReader> structField(std::int64_t index) const;
    // The elements of a composite list; empty on any failure, for any other list, and for a
    // list whose elements do not lie inside its segment.
    std::vector<CapnpStructReader> structList(std::int64_t index) const;

    // The location of pointer `index` within the segment.
    std::int64_t pointerLocation(std::int64_t index) const { return pointerByteOffset + 8 * index; }
};

struct CapnpListReader {
    const CapnpMessage* message = nullptr;
    std::int64_t segmentIndex = 0;
    // Element 0; for a composite list the word after the tag.
    std::int64_t byteOffset = 0;
    CapnpListElementSize elementSize = CapnpListElementSize::void_;
    // From the tag of a composite list, where it may be negative.
    std::int64_t count = 0;
    std::int64_t compositeDataWords = 0;
    std::int64_t compositePointerWords = 0;
};

class CapnpMessage {
public:
    // Cuts the framed input into segments (copied). Bytes after the last segment are ignored.
    static CapnpResult<CapnpMessage> parse(std::span<const std::uint8_t> bytes);

    // Readers point into the message, so it keeps its place: it moves but is never copied.
    CapnpMessage(CapnpMessage&&) = default;
    CapnpMessage& operator=(CapnpMessage&&) = default;
    CapnpMessage(const CapnpMessage&) = delete;
    CapnpMessage& operator=(const CapnpMessage&) = delete;

    const std::vector<std::span<const std::uint8_t>>& segments() const { return segments_; }

    // Absent for a null root pointer.
    CapnpResult<std::optional<CapnpStructReader>> rootStruct() const;
    CapnpResult<CapnpPointerTarget> resolvePointer(std::int64_t segmentIndex, std::int64_t byteOffset) const;
    // Absent for a null pointer.
    CapnpResult<std::optional<CapnpStructReader>> structAt(std::int64_t segmentIndex, std::int64_t byteOffset) const;
    CapnpResult<std::optional<CapnpListReader>> listAt(std::int64_t segmentIndex, std::int64_t byteOffset) const;

    // The `length` bytes at `byteOffset` of a segment, or none when any of them lies outside.
    std::optional<std::span<const std::uint8_t>> bytesAt(std::int64_t segmentIndex, std::int64_t byteOffset,
                                                         std::int64_t length) const;

private:
    CapnpMessage() = default;

    std::vector<std::uint8_t> bytes_;
    std::vector<std::span<const std::uint8_t>> segments_;
};

// Far-pointer landing pads followed in one resolution before it fails with `invalidPointer`.
inline constexpr int kMaxFarPointerHops = 8;

// The typed readers of diagnose.capnp: one accessor per field read, named after it.

struct EndpointReader {
    CapnpStructReader inner;
    std::optional<CapnpStructReader> ip() const { return inner.structField(0); }
    std::uint16_t port() const { return inner.uint16At(0); }
};

struct ConnectionEntryReader {
    CapnpStructReader inner;
    std::uint64_t connectionId() const { return inner.uint64At(0); }
    std::uint64_t snapshotId() const { return inner.uint64At(8); }
    std::uint8_t protocol() const { return inner.uint8At(16); }
    std::uint8_t endpointProtocol() const { return inner.uint8At(17); }
    std::uint8_t lifecycle() const { return inner.uint8At(18); }
    std::uint8_t phase() const { return inner.uint8At(19); }
    std::uint32_t errorCode() const { return inner.uint32At(20); }
    std::uint8_t errorSource() const { return inner.uint8At(24); }
    std::optional<EndpointReader> source() const { return endpoint(0); }
    std::optional<EndpointReader> connectorLocal() const { return endpoint(1); }
    std::optional<EndpointReader> targetSocket() const { return endpoint(2); }
    CapnpResult<std::string> targetDomain() const { return inner.text(3); }
    CapnpResult<std::string> sniffedTargetDomain() const { return inner.text(4); }
    std::uint64_t createdAtMs() const { return inner.uint64At(32); }
    std::uint64_t lastActivityAtMs() const { return inner.uint64At(40); }
    std::uint64_t lastTxAtMs() const { return inner.uint64At(48); }
    std::uint64_t lastRxAtMs() const { return inner.uint64At(56); }
    std::uint64_t closedAtMs() const { return inner.uint64At(64); }
    std::uint64_t connectedAtMs() const { return inner.uint64At(72); }
    std::uint64_t firstRxAtMs() const { return inner.uint64At(80); }
    std::uint64_t dnsWaitUs() const { return inner.uint64At(88); }
    std::uint64_t txBytes() const { return inner.uint64At(96); }
    std::uint64_t rxBytes() const { return inner.uint64At(104); }
    std::uint64_t txBps() const { return inner.uint64At(112); }
    std::uint64_t rxBps() const { return inner.uint64At(120); }
    std::int64_t proxyId() const { return inner.int64At(128); }
    std::int64_t ruleId() const { return inner.int64At(136); }
    CapnpResult<std::string> errorMessage() const { return inner.text(5); }

private:
    std::optional<EndpointReader> endpoint(std::int64_t index) const {
        auto field = inner.structField(index);
        if (!field) return std::nullopt;
        return EndpointReader{*field};
    }
};

struct SocketEntryReader {
    CapnpStructReader inner;
    std::uint8_t protocol() const { return inner.uint8At(0); }
    CapnpResult<std::string> localAddress() const { return inner.text(0); }
    CapnpResult<std::string> remoteAddress() const { return inner.text(1); }
    CapnpResult<std::string> state() const { return inner.text(2); }
};

struct FakeDnsEntryReader {
    CapnpStructReader inner;
    std::optional<CapnpStructReader> fakeIp() const { return inner.structField(0); }
    std::optional<CapnpStructReader> realIp() const { return inner.structField(1); }
    CapnpResult<std::string> domain() const { return inner.text(2); }
};

struct TrafficStatsReader {
    CapnpStructReader inner;
    std::uint64_t activeConnections() const { return inner.uint64At(0); }
    std::uint64_t txBytes() const { return inner.uint64At(8); }
    std::uint64_t rxBytes() const { return inner.uint64At(16); }
    std::uint64_t txBps() const { return inner.uint64At(24); }
    std::uint64_t rxBps() const { return inner.uint64At(32); }
};

struct UrlTestEntryReader {
    CapnpStructReader inner;
    std::int64_t proxyId() const { return inner.int64At(0); }
    std::uint32_t latencyMs() const { return inner.uint32At(8); }
    bool hasLatency() const { return inner.bitAt(96); }
    CapnpResult<std::string> error() const { return inner.text(0); }
};

// "192.168.1.2" for v4; eight lower-case hexadecimal groups joined by ":" for v6 (no
// shortening, no brackets); absent for any other discriminant or a v6 value not of 16 bytes.
std::optional<std::string> ipAddressText(const CapnpStructReader& ip);

// The address text, ":" and the decimal port; absent when the address has no text.
std::optional<std::string> endpointText(const EndpointReader& endpoint);

}  // namespace shell
