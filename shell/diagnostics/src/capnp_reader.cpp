/*
 * Reads Cap'n Proto messages by hand: CapnpMessage::parse checks the segment table and copies the
 * segments, and later reads pass through bytesAt, which keeps them inside one segment.
 * resolvePointer follows a pointer to its content, structAt and listAt turn that into readers, and
 * the field methods fetch values by byte offset or pointer index. Readers hold a plain pointer to
 * their message, so it must outlive them and stay at its address. Scalar fields fall back to zero,
 * text and data report errors, and structField and structList turn a failure into nothing.
 */
#include "shell/diagnostics/capnp_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace shell {
namespace {

// Pointer offsets and section sizes count 8-byte words. The constant is signed because a pointer
// offset may be negative.
constexpr std::int64_t kWordBytes = 8;

// The 30-bit signed offset field of a struct or list pointer (or a composite tag's count).
std::int64_t signedOffsetField(std::uint32_t low) { return static_cast<std::int64_t>(static_cast<std::int32_t>(low) >> 2); }

// Bit 0 is the least significant. `width` must stay below 64, where the shift would be undefined;
// the callers here pass 3, 16 and 29, so the result is also never negative.
std::int64_t bitsOf(std::uint64_t word, int from, int width) {
    return static_cast<std::int64_t>((word >> from) & ((std::uint64_t{1} << width) - 1));
}

// Everything but 0 in the low two bits comes out as a list, so a caller has to rule out 2 and 3
// first. resolvePointer does that with its switch and with its check of the tag word.
CapnpPointerKind kindOf(std::uint32_t low) {
    return (low & 3) == 0 ? CapnpPointerKind::structPointer : CapnpPointerKind::listPointer;
}

}  // namespace

std::string_view capnpErrorText(CapnpError error) {
    switch (error) {
        case CapnpError::truncated:
            return "truncated";
        case CapnpError::invalidPointer:
            return "invalidPointer";
        case CapnpError::invalidSegment:
            return "invalidSegment";
        case CapnpError::unexpectedKind:
            return "unexpectedKind";
    }
    // Reached only by a value that is none of the listed errors.
    return "unknown";
}

// The caller guarantees that the bytes exist; nothing is checked here or in the two wider readers
// built on this one. Combining single bytes makes the result independent of the host's byte order
// and alignment: 34 12 reads as 0x1234.
std::uint16_t readUInt16LE(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t readUInt32LE(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t{readUInt16LE(bytes, offset)} | (std::uint32_t{readUInt16LE(bytes, offset + 2)} << 16);
}

std::uint64_t readUInt64LE(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint64_t{readUInt32LE(bytes, offset)} | (std::uint64_t{readUInt32LE(bytes, offset + 4)} << 32);
}

CapnpResult<CapnpMessage> CapnpMessage::parse(std::span<const std::uint8_t> bytes) {
    const auto size = static_cast<std::uint64_t>(bytes.size());
    if (size < 4) return std::unexpected(CapnpError::truncated);
    // 64-bit throughout: a count field of 0xFFFFFFFF means 2^32 segments, not 0.
    const std::uint64_t count = std::uint64_t{readUInt32LE(bytes, 0)} + 1;
    // The count field and the length table are padded to a whole word: one segment takes 8 bytes,
    // two take 12 and are rounded up to 16.
    const std::uint64_t headerBytes = (4 + 4 * count + 7) / 8 * 8;
    // Must come before the loops, which read the length table unchecked. It also ties the segment
    // count to the real input size, so the reserve below cannot be inflated by the count field
    // alone.
    if (size < headerBytes) return std::unexpected(CapnpError::truncated);

    std::uint64_t end = headerBytes;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Testing after each addition keeps `end` from wrapping: it is at most `size` beforehand,
        // and one segment adds less than 2^35 bytes.
        end += std::uint64_t{readUInt32LE(bytes, 4 + 4 * i)} * kWordBytes;
        if (end > size) return std::unexpected(CapnpError::truncated);
    }

    // The segments are copied, so the message does not depend on the caller's buffer afterwards.
    // Bytes behind the last segment are ignored.
    CapnpMessage message;
    message.bytes_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end));
    message.segments_.reserve(count);
    std::size_t start = 0;
    // The segments are views into bytes_, which is therefore filled first and must not be
    // reallocated while they are in use.
    const std::span<const std::uint8_t> body(message.bytes_);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The lengths are the ones summed above, so each subspan is known to fit in the body.
        const std::size_t length = std::size_t{readUInt32LE(bytes, 4 + 4 * i)} * kWordBytes;
        message.segments_.push_back(body.subspan(start, length));
        start += length;
    }
    return message;
}

std::optional<std::span<const std::uint8_t>> CapnpMessage::bytesAt(std::int64_t segmentIndex,
                                                                   std::int64_t byteOffset,
                                                                   std::int64_t length) const {
    if (segmentIndex < 0 || static_cast<std::uint64_t>(segmentIndex) >= segments_.size()) return std::nullopt;
    const auto segment = segments_[static_cast<std::size_t>(segmentIndex)];
    const auto segmentSize = static_cast<std::int64_t>(segment.size());
    // The length is compared with what remains instead of adding it to the offset, which could
    // overflow. In a 16-byte segment, offset 8 allows length 8 but not 9, and offset 16 with
    // length 0 gives an empty span, not none.
    if (byteOffset < 0 || length < 0 || byteOffset > segmentSize || length > segmentSize - byteOffset) {
        return std::nullopt;
    }
    return segment.subspan(static_cast<std::size_t>(byteOffset), static_cast<std::size_t>(length));
}

// The root pointer is the first word of segment 0. A null root is not an error here but an empty
// optional, which the caller has to handle.
CapnpResult<std::optional<CapnpStructReader>> CapnpMessage::rootStruct() const {
    if (segments_.empty() || segments_[0].size() < kWordBytes) return std::unexpected(CapnpError::truncated);
    return structAt(0, 0);
}

CapnpResult<CapnpPointerTarget> CapnpMessage::resolvePointer(std::int64_t segmentIndex,
                                                            std::int64_t byteOffset) const {
    // One check before the loop is enough, because a far pointer's segment is checked before it
    // replaces this index. It also reports a bad index as invalidSegment, where bytesAt would only
    // give none.
    if (segmentIndex < 0 || static_cast<std::uint64_t>(segmentIndex) >= segments_.size()) {
        return std::unexpected(CapnpError::invalidSegment);
    }
    // A single far pointer lands on another pointer, which is resolved in turn; a chain that
    // goes on past the bound is refused, so a loop of landing pads cannot hang the reader.
    for (int hop = 0; hop <= kMaxFarPointerHops; ++hop) {
        const auto word = bytesAt(segmentIndex, byteOffset, kWordBytes);
        if (!word) return std::unexpected(CapnpError::truncated);
        const std::uint32_t a = readUInt32LE(*word, 0);
        const std::uint32_t b = readUInt32LE(*word, 4);
        // The null test has to precede the switch, since a zero word also carries the low bits of
        // a struct pointer.
        if (a == 0 && b == 0) return CapnpPointerTarget{};
        const std::uint64_t pointer = std::uint64_t{a} | (std::uint64_t{b} << 32);
        switch (a & 3) {
            case 0:
            case 1:
                // The offset counts from the end of the pointer word: a pointer at byte 8 with
                // offset 2 leads to 8 + 8 + 16 = 32. The target is not checked against the segment
                // here; the reads that follow do that.
                return CapnpPointerTarget{
                    .segmentIndex = segmentIndex,
                    .byteOffset = byteOffset + kWordBytes + kWordBytes * signedOffsetField(a),
                    .word = pointer,
                    .kind = kindOf(a),
                };
            case 2: {
                if (b >= segments_.size()) return std::unexpected(CapnpError::invalidSegment);
                // The bits above the lowest three are a word position in segment `b`, and bit 2
                // tells a double far pointer from a single one. For a = 0x12 the pointer is single
                // and lands on word 2, byte 16.
                const std::int64_t landing = kWordBytes * static_cast<std::int64_t>(a >> 3);
                if ((a & 4) == 0) {
                    // The landing pad is an ordinary pointer, so the next pass reads it in its own
                    // segment and measures its offset from there.
                    segmentIndex = b;
                    byteOffset = landing;
                    continue;
                }
                // A double far pointer has a two-word pad: a far pointer to the start of the
                // content, then a tag with its kind and sizes. The tag's own offset field is not
                // used.
                const auto pad = bytesAt(b, landing, 2 * kWordBytes);
                if (!pad) return std::unexpected(CapnpError::truncated);
                const std::uint32_t padA = readUInt32LE(*pad, 0);
                const std::uint32_t padB = readUInt32LE(*pad, 4);
                // Only a single far pointer is accepted as the first pad word; a further double
                // one would need yet another pad.
                if ((padA & 7) != 2) return std::unexpected(CapnpError::invalidPointer);
                if (padB >= segments_.size()) return std::unexpected(CapnpError::invalidSegment);
                const std::uint32_t tagA = readUInt32LE(*pad, 8);
                // Keeps far and other pointers out of kindOf, which would call them lists.
                if ((tagA & 3) > 1) return std::unexpected(CapnpError::invalidPointer);
                return CapnpPointerTarget{
                    .segmentIndex = padB,
                    .byteOffset = kWordBytes * static_cast<std::int64_t>(padA >> 3),
                    .word = readUInt64LE(*pad, 8),
                    .kind = kindOf(tagA),
                };
            }
            default:
                return std::unexpected(CapnpError::unexpectedKind);
        }
    }
    // Every pass ended on a single far pointer. The loop makes kMaxFarPointerHops + 1 passes, so
    // that many hops may still be followed by the pointer they lead to.
    return std::unexpected(CapnpError::invalidPointer);
}

// A null pointer gives an empty optional, while a list pointer is an error. The section bounds are
// taken over unchecked, and each field read tests its own range.
CapnpResult<std::optional<CapnpStructReader>> CapnpMessage::structAt(std::int64_t segmentIndex,
                                                                    std::int64_t byteOffset) const {
    auto target = resolvePointer(segmentIndex, byteOffset);
    if (!target) return std::unexpected(target.error());
    if (target->kind == CapnpPointerKind::null) return std::nullopt;
    if (target->kind != CapnpPointerKind::structPointer) return std::unexpected(CapnpError::unexpectedKind);
    // The data section comes first and the pointer section follows directly: with content at byte
    // 24 and 2 data words, the pointers start at byte 40.
    const std::int64_t dataWords = bitsOf(target->word, 32, 16);
    return CapnpStructReader{
        .message = this,
        .segmentIndex = target->segmentIndex,
        .dataByteOffset = target->byteOffset,
        .dataWords = dataWords,
        .pointerByteOffset = target->byteOffset + kWordBytes * dataWords,
        .pointerWords = bitsOf(target->word, 48, 16),
    };
}

CapnpResult<std::optional<CapnpListReader>> CapnpMessage::listAt(std::int64_t segmentIndex,
                                                                std::int64_t byteOffset) const {
    auto target = resolvePointer(segmentIndex, byteOffset);
    if (!target) return std::unexpected(target.error());
    if (target->kind == CapnpPointerKind::null) return std::nullopt;
    if (target->kind != CapnpPointerKind::listPointer) return std::unexpected(CapnpError::unexpectedKind);
    const auto elementSize = static_cast<CapnpListElementSize>(bitsOf(target->word, 32, 3));
    // For other lists the upper 29 bits are the element count. A composite list's count comes from
    // its tag word instead.
    if (elementSize != CapnpListElementSize::composite) {
        return CapnpListReader{
            .message = this,
            .segmentIndex = target->segmentIndex,
            .byteOffset = target->byteOffset,
            .elementSize = elementSize,
            .count = bitsOf(target->word, 35, 29),
        };
    }
    // The tag has the shape of a struct pointer whose offset field holds the element count, so a
    // low half of 0x0C means 3 elements. They start one word later and share the tag's section
    // sizes. The count may be negative or too large here; structList tests it.
    const auto tag = bytesAt(target->segmentIndex, target->byteOffset, kWordBytes);
    if (!tag) return std::unexpected(CapnpError::truncated);
    const std::uint32_t tagA = readUInt32LE(*tag, 0);
    if ((tagA & 3) != 0) return std::unexpected(CapnpError::invalidPointer);
    const std::uint64_t tagWord = readUInt64LE(*tag, 0);
    return CapnpListReader{
        .message = this,
        .segmentIndex = target->segmentIndex,
        .byteOffset = target->byteOffset + kWordBytes,
        .elementSize = elementSize,
        .count = signedOffsetField(tagA),
        .compositeDataWords = bitsOf(tagWord, 32, 16),
        .compositePointerWords = bitsOf(tagWord, 48, 16),
    };
}

namespace {

// The `width` bytes of a data field, or none when they are not wholly inside the data section
// and the segment.
std::optional<std::span<const std::uint8_t>> fieldBytes(const CapnpStructReader& reader, std::int64_t byteOffset,
                                                        std::int64_t width) {
    // With one data word and width 4, offset 4 is the last one accepted. A struct with a shorter
    // data section than expected gives none for the fields beyond it.
    if (reader.message == nullptr || byteOffset < 0 || byteOffset > kWordBytes * reader.dataWords - width) {
        return std::nullopt;
    }
    return reader.message->bytesAt(reader.segmentIndex, reader.dataByteOffset + byteOffset, width);
}

// The list of pointer `index`, when the struct has that pointer.
CapnpResult<std::optional<CapnpListReader>> pointerList(const CapnpStructReader& reader, std::int64_t index) {
    // An index past the pointer section counts as a null pointer, not as an error.
    if (reader.message == nullptr || index < 0 || index >= reader.pointerWords) return std::nullopt;
    return reader.message->listAt(reader.segmentIndex, reader.pointerLocation(index));
}

// The bytes of a byte list, or why it is not one.
CapnpResult<std::span<const std::uint8_t>> byteListBytes(const CapnpMessage& message, const CapnpListReader& list,
                                                         std::int64_t length) {
    // `length` is separate from the list's count because text() leaves out the last byte.
    if (list.elementSize != CapnpListElementSize::byte) return std::unexpected(CapnpError::unexpectedKind);
    auto bytes = message.bytesAt(list.segmentIndex, list.byteOffset, length);
    if (!bytes) return std::unexpected(CapnpError::truncated);
    return *bytes;
}

}  // namespace

// Zero stands for a field outside the struct as well as a stored zero; callers of the scalar
// readers cannot tell them apart.
std::uint8_t CapnpStructReader::uint8At(std::int64_t byteOffset) const {
    auto bytes = fieldBytes(*this, byteOffset, 1);
    return bytes ? (*bytes)[0] : 0;
}

std::uint16_t CapnpStructReader::uint16At(std::int64_t byteOffset) const {
    auto bytes = fieldBytes(*this, byteOffset, 2);
    return bytes ? readUInt16LE(*bytes, 0) : 0;
}

std::uint32_t CapnpStructReader::uint32At(std::int64_t byteOffset) const {
    auto bytes = fieldBytes(*this, byteOffset, 4);
    return bytes ? readUInt32LE(*bytes, 0) : 0;
}

std::uint64_t CapnpStructReader::uint64At(std::int64_t byteOffset) const {
    auto bytes = fieldBytes(*this, byteOffset, 8);
    return bytes ? readUInt64LE(*bytes, 0) : 0;
}

std::int64_t CapnpStructReader::int64At(std::int64_t byteOffset) const {
    return static_cast<std::int64_t>(uint64At(byteOffset));
}

// Bit 10 is bit 2 of byte 1. Negative offsets are refused first, because -1 / 8 is 0 and would
// pass as byte 0 with a negative shift.
bool CapnpStructReader::bitAt(std::int64_t bitOffset) const {
    if (bitOffset < 0) return false;
    return ((uint8At(bitOffset / 8) >> (bitOffset % 8)) & 1) != 0;
}

// A null pointer, a list of at most the terminator and invalid UTF-8 all give an empty string. A
// broken pointer, a wrong element size or bytes outside the segment give an error.
CapnpResult<std::string> CapnpStructReader::text(std::int64_t index) const {
    auto list = pointerList(*this, index);
    if (!list) return std::unexpected(list.error());
    if (!*list) return std::string();
    // Tested before the count, so that a short list of another kind is an error and not an empty
    // text.
    if ((*list)->elementSize != CapnpListElementSize::byte) return std::unexpected(CapnpError::unexpectedKind);
    if ((*list)->count <= 1) return std::string();
    // The NUL terminator is dropped unseen.
    auto bytes = byteListBytes(*message, **list, (*list)->count - 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (!common::is_valid_utf8(*bytes)) return std::string();
    return std::string(bytes->begin(), bytes->end());
}

// Unlike text(), this keeps a null pointer (none) apart from an empty list (an empty vector). The
// bytes are copied and may outlive the message.
CapnpResult<std::optional<std::vector<std::uint8_t>>> CapnpStructReader::data(std::int64_t index) const {
    auto list = pointerList(*this, index);
    if (!list) return std::unexpected(list.error());
    if (!*list) return std::nullopt;
    auto bytes = byteListBytes(*message, **list, (*list)->count);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// A pointer that cannot be resolved, or is not a struct, reads like an absent field; the error is
// dropped.
std::optional<CapnpStructReader> CapnpStructReader::structField(std::int64_t index) const {
    if (message == nullptr || index < 0 || index >= pointerWords) return std::nullopt;
    auto field = message->structAt(segmentIndex, pointerLocation(index));
    if (!field) return std::nullopt;
    return *field;
}

std::vector<CapnpStructReader> CapnpStructReader::structList(std::int64_t index) const {
    auto list = pointerList(*this, index);
    if (!list || !*list || (*list)->elementSize != CapnpListElementSize::composite) return {};
    const CapnpListReader& entries = **list;
    if (entries.count <= 0) return {};
    // Every element must lie inside the segment, and an element without data or pointers
    // still counts as one word: a small message cannot claim millions of empty elements.
    const std::int64_t elementWords = entries.compositeDataWords + entries.compositePointerWords;
    // The product cannot overflow: the count is below 2^29 and an element has at most 131070
    // words. Three elements of 2 data words and 1 pointer claim 9 words, or 72 bytes.
    const std::int64_t claimedWords = entries.count * std::max<std::int64_t>(elementWords, 1);
    if (!message->bytesAt(entries.segmentIndex, entries.byteOffset, kWordBytes * claimedWords)) return {};
    std::vector<CapnpStructReader> elements;
    elements.reserve(static_cast<std::size_t>(entries.count));
    for (std::int64_t k = 0; k < entries.count; ++k) {
        // Elements lie back to back, so in that layout element 2 starts 48 bytes in. Elements
        // without any words all share one offset.
        const std::int64_t dataByteOffset = entries.byteOffset + kWordBytes * k * elementWords;
        elements.push_back(CapnpStructReader{
            .message = message,
            .segmentIndex = entries.segmentIndex,
            .dataByteOffset = dataByteOffset,
            .dataWords = entries.compositeDataWords,
            .pointerByteOffset = dataByteOffset + kWordBytes * entries.compositeDataWords,
            .pointerWords = entries.compositePointerWords,
        });
    }
    return elements;
}

// The 16-bit value at byte 0 selects the form: 1 is a 32-bit number at byte 4, 2 is a 16-byte list
// in pointer 0. Other values have no text.
std::optional<std::string> ipAddressText(const CapnpStructReader& ip) {
    switch (ip.uint16At(0)) {
        case 1: {
            const std::uint32_t address = ip.uint32At(4);
            // The highest byte is printed first, so 0x7F000001 becomes 127.0.0.1.
            return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                               address & 0xff);
        }
        case 2: {
            auto bytes = ip.data(0);
            if (!bytes || !*bytes || (*bytes)->size() != 16) return std::nullopt;
            const auto& b = **bytes;
            std::string text;
            for (std::size_t k = 0; k < 8; ++k) {
                if (k > 0) text += ':';
                // Each byte pair is one big-endian group without leading zeros: 00 01 prints as 1.
                // Runs of zero groups are written out, never shortened to "::".
                text += fmt::format("{:x}", (unsigned{b[2 * k]} << 8) | b[2 * k + 1]);
            }
            return text;
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::string> endpointText(const EndpointReader& endpoint) {
    // Without a pointer section there is no address to follow, and a port alone gives no text.
    if (endpoint.inner.pointerWords <= 0) return std::nullopt;
    auto ip = endpoint.ip();
    if (!ip) return std::nullopt;
    auto address = ipAddressText(*ip);
    if (!address) return std::nullopt;
    return fmt::format("{}:{}", *address, endpoint.port());
}

}  // namespace shell
