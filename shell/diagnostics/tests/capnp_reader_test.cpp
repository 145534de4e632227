// The lenient reader on hand-made byte fixtures (framing, far and double-far pointers,
// composite lists, texts, offsets that leave their segment) and on messages built by
// libcapnp, read field by field with both readers.

#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <diagnose_schema/diagnose.capnp.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capnp_fixtures.hpp"
#include "shell/diagnostics/capnp_reader.hpp"

namespace shell {
namespace {

using namespace capnp_fixtures;

// The show overloads turn each kind of outcome into a short text, so that a fixture can hold its
// expected result as one string whatever was read. Errors start with "error", which keeps them
// apart from "absent".
std::string show(CapnpError error) { return fmt::format("error {}", capnpErrorText(error)); }

// Three outcomes: an error, a null pointer ("absent"), or the place of the struct. Both sections
// are written as byte offset + words, so "data=0+1 pointers=8+0" means one data word at byte 0 and
// an empty pointer section right after it at byte 8.
std::string show(const CapnpResult<std::optional<CapnpStructReader>>& result) {
    if (!result) return show(result.error());
    if (!*result) return "absent";
    const auto& s = **result;
    return fmt::format("struct seg={} data={}+{} pointers={}+{}", s.segmentIndex, s.dataByteOffset, s.dataWords,
                       s.pointerByteOffset, s.pointerWords);
}

// The position is that of the first element. For a composite list this is the word after the tag:
// with the tag at byte 16 the text says "at=24". The count is printed as stored, so a negative one
// stays visible, and the composite sizes are 0+0 for a plain list.
std::string show(const CapnpResult<std::optional<CapnpListReader>>& result) {
    if (!result) return show(result.error());
    if (!*result) return "absent";
    const auto& l = **result;
    return fmt::format("list seg={} at={} size={} count={} composite={}+{}", l.segmentIndex, l.byteOffset,
                       static_cast<int>(l.elementSize), l.count, l.compositeDataWords, l.compositePointerWords);
}

// The quotes make an empty text visible: a null text pointer reads as text "" and not as "absent".
std::string show(const CapnpResult<std::string>& text) {
    return text ? fmt::format("text \"{}\"", *text) : show(text.error());
}

// For addresses and endpoints, which have no error outcome here: anything that cannot be formatted
// is simply "absent".
std::string show(const std::optional<std::string>& text) { return text ? *text : "absent"; }

// What a fixture is asked, with the parsed message; a framing failure is the outcome itself.
using Probe = std::function<std::string(const CapnpMessage&)>;

// A message that fails to parse never reaches the probe, so a framing fixture may name any probe;
// its expected text is the parse error. The probe returns a string, so no reader outlives the
// message it points into.
std::string run(const Bytes& bytes, const Probe& probe) {
    auto message = CapnpMessage::parse(bytes);
    if (!message) return show(message.error());
    return probe(*message);
}

// The root struct, or the outcome of reading it when it is missing.
std::string withRoot(const CapnpMessage& message, const std::function<std::string(const CapnpStructReader&)>& use) {
    auto root = message.rootStruct();
    // Covers both a failed read and a null root. Either way the outcome becomes the text of the
    // fixture and the callback is not run.
    if (!root || !*root) return show(root);
    return use(**root);
}

// Sizes are in bytes, not words. It looks at the framing alone and follows no pointer, so two
// empty segments give "segments 0 0", while a root read on an empty segment fails.
const Probe segmentSizes = [](const CapnpMessage& message) {
    std::string text = "segments";
    for (const auto& segment : message.segments()) text += fmt::format(" {}", segment.size());
    return text;
};
// Shows where the root resolves to without reading from it, so a struct whose offset leaves the
// segment still prints its computed position.
const Probe root = [](const CapnpMessage& message) { return show(message.rootStruct()); };
// Reads content through the resolved root. A data read outside the segment gives 0, so "word 0" is
// the expected text for a struct that lies past or before its segment.
const Probe rootWord = [](const CapnpMessage& message) {
    return withRoot(message, [](const CapnpStructReader& s) { return fmt::format("word {}", s.uint64At(0)); });
};
// The index is captured by value because the returned probe is stored in the table and runs long
// after this call has ended. An index beyond the pointer section reads as an empty text, just like
// a null pointer.
Probe rootText(std::int64_t index) {
    return [index](const CapnpMessage& message) {
        return withRoot(message, [&](const CapnpStructReader& s) { return show(s.text(index)); });
    };
}
// Asks the message for the list at the pointer's own location, which keeps the exact error.
// Compare rootStructList, where the same broken tag shows up just as an empty list.
Probe rootList(std::int64_t index) {
    return [index](const CapnpMessage& message) {
        return withRoot(message, [&](const CapnpStructReader& s) {
            return show(message.listAt(s.segmentIndex, s.pointerLocation(index)));
        });
    };
}
// The elements of a struct list by their first data word.
Probe rootStructList(std::int64_t index) {
    // structList has no error outcome: a null pointer, a wrong element size, a bad tag or elements
    // past the segment give no elements, and the text is then the bare word "elements". That is
    // why several broken fixtures share one expected text.
    return [index](const CapnpMessage& message) {
        return withRoot(message, [&](const CapnpStructReader& s) {
            std::string text = "elements";
            for (const auto& element : s.structList(index)) text += fmt::format(" {}", element.uint64At(0));
            return text;
        });
    };
}
// A struct field is either there or not. A list pointer, a pointer of kind 3 and an index past the
// pointer section are each expected to be "absent", without an error.
Probe rootField(std::int64_t index) {
    return [index](const CapnpMessage& message) {
        return withRoot(message, [&](const CapnpStructReader& s) {
            auto field = s.structField(index);
            // Wrapped in a successful result so that the struct overload of show can print it.
            return field ? show(CapnpResult<std::optional<CapnpStructReader>>(field)) : std::string("absent");
        });
    };
}
// Unlike text, data keeps null and empty apart: a null pointer is "absent", while a list of count
// 0 is "data 0 bytes".
const Probe rootData = [](const CapnpMessage& message) {
    return withRoot(message, [](const CapnpStructReader& s) {
        auto data = s.data(0);
        if (!data) return show(data.error());
        return *data ? fmt::format("data {} bytes", (*data)->size()) : std::string("absent");
    });
};
// Treats the root itself as the address struct, so the fixtures need no enclosing message around
// it.
const Probe rootIp = [](const CapnpMessage& message) {
    return withRoot(message, [](const CapnpStructReader& s) { return show(ipAddressText(s)); });
};
// Treats the root as an endpoint: the port is in its data word and its first pointer leads to the
// address. An IPv6 address is joined to the port without brackets, as the fixtures expect.
const Probe rootEndpoint = [](const CapnpMessage& message) {
    return withRoot(message, [](const CapnpStructReader& s) { return show(endpointText(EndpointReader{s})); });
};
// Data-field reads of every width at byte 0 and across the end of a one-word section.
const Probe rootFieldWidths = [](const CapnpMessage& message) {
    // The four reads before the bar end exactly at byte 8. For 0x1122334455667788 they give 11,
    // 1122, 11223344 and the whole word, the high bytes coming last in little-endian order. The
    // five after the bar start at byte 8 or cross it, such as the two bytes at 7, and must give 0
    // or false even when more words follow in the segment.
    return withRoot(message, [](const CapnpStructReader& s) {
        return fmt::format("{:x} {:x} {:x} {:x} | {} {} {} {} {}", s.uint8At(7), s.uint16At(6), s.uint32At(4),
                           s.uint64At(0), s.uint8At(8), s.uint16At(7), s.uint32At(5), s.uint64At(1), s.bitAt(64));
    });
};

// One row of the table: the message bytes, the question asked of them, and the exact text of the
// answer.
struct Fixture {
    // Printed when the comparison fails, as the rows share one loop and would otherwise be hard to
    // tell apart.
    std::string name;
    Bytes bytes;
    Probe probe;
    // Compared character by character, so a change to the wording in a show overload or a probe
    // means changing the rows that use it.
    std::string expected;
};

// Word 0 is the root pointer, word 1 the text pointer, and the content starts at word 2, which is
// byte 16. Pointer offsets count from the word after the pointer, so offset 0 in the text pointer
// means word 2, and -4 means two words before the segment.
Bytes textMessage(std::uint64_t textPointer, const Words& textWords) {
    Words segment{structPointer(0, 0, 1), textPointer};
    segment.insert(segment.end(), textWords.begin(), textWords.end());
    return frame({segment});
}

// A root with one pointer to a composite list: the tag, then the element words.
Bytes compositeMessage(std::uint32_t listWords, std::uint64_t tag, const Words& elementWords) {
    // For a composite list the pointer carries the number of element words, without the tag, while
    // the tag's offset field carries the number of elements. So listWords 2 with structPointer(2,
    // 1, 0) means two elements of one word each. The two are passed separately so that fixtures
    // can make them disagree.
    Words segment{structPointer(0, 0, 1), listPointer(0, Size::composite, listWords), tag};
    // The elements follow the tag directly, so the first one lies at word 3, byte 24.
    segment.insert(segment.end(), elementWords.begin(), elementWords.end());
    return frame({segment});
}

// For framing that the frame helper cannot produce, such as a table cut short or a segment count
// that does not match the input.
Bytes rawBytes(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// The rows go from the outside in: framing, far pointers, offsets that leave the segment, texts
// and data, lists, then addresses and endpoints. As an example of a computed position,
// structPointer(1000, 1, 1) in word 0 puts the data at word 0 + 1 + 1000, byte 8008, and the
// pointers one word later at 8016, although the segment holds a single word.
const std::vector<Fixture>& fixtures() {
    // A local static is filled on the first call, from a running test, when the probes at
    // namespace scope that it copies are already constructed. Words are little-endian, so
    // 0xb80d0120 supplies the bytes 20 01 0d b8, which print as 2001:db8.
    static const std::vector<Fixture> table = {
        // Framing.
        {"three bytes", rawBytes({0, 0, 0}), segmentSizes, "error truncated"},
        {"segment table longer than the input", rawBytes({1, 0, 0, 0, 0, 0, 0, 0}), segmentSizes, "error truncated"},
        {"segment longer than the input", rawBytes({0, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), segmentSizes,
         "error truncated"},
        // 0xFFFFFFFF + 1 segments must not wrap to none.
        {"count field 0xFFFFFFFF", rawBytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         segmentSizes, "error truncated"},
        {"segment of 0xFFFFFFFF words", rawBytes({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), segmentSizes,
         "error truncated"},
        {"bytes after the last segment ignored", frame({{structPointer(0, 1, 0), 42}}, {1, 2, 3, 4, 5}), rootWord,
         "word 42"},
        {"zero-length segments", frame({{}, {}}), segmentSizes, "segments 0 0"},
        {"root of an empty segment", frame({{}}), root, "error truncated"},
        {"null root", frame({{0}}), root, "absent"},
        {"root is a list", frame({{listPointer(0, Size::byte, 0)}}), root, "error unexpectedKind"},
        {"root of kind 3", frame({{kOtherPointer}}), root, "error unexpectedKind"},

        // Far pointers.
        {"single far", frame({{farPointer(0, 1)}, {structPointer(0, 1, 0), 77}}), rootWord, "word 77"},
        {"single far to a missing segment", frame({{farPointer(0, 2)}, {0}}), root, "error invalidSegment"},
        {"landing pad outside its segment", frame({{farPointer(1, 1)}, {0}}), root, "error truncated"},
        {"double far", frame({{farPointer(0, 1, true)}, {farPointer(0, 2), structPointer(0, 1, 0)}, {99}}), root,
         "struct seg=2 data=0+1 pointers=8+0"},
        {"double far read", frame({{farPointer(0, 1, true)}, {farPointer(0, 2), structPointer(0, 1, 0)}, {99}}),
         rootWord, "word 99"},
        {"double-far pad 8 bytes before the segment end", frame({{farPointer(1, 1, true)}, {0, farPointer(0, 0)}}),
         root, "error truncated"},
        {"double-far pad not starting with a far pointer",
         frame({{farPointer(0, 1, true)}, {structPointer(0, 1, 0), structPointer(0, 1, 0)}}), root,
         "error invalidPointer"},
        {"double-far pad whose first word is itself double far",
         frame({{farPointer(0, 1, true)}, {farPointer(0, 1, true), structPointer(0, 1, 0)}}), root,
         "error invalidPointer"},
        {"double-far tag of kind far", frame({{farPointer(0, 1, true)}, {farPointer(0, 0), farPointer(0, 0)}}), root,
         "error invalidPointer"},
        {"double-far tag of kind 3", frame({{farPointer(0, 1, true)}, {farPointer(0, 0), kOtherPointer}}), root,
         "error invalidPointer"},
        {"double-far content in a missing segment",
         frame({{farPointer(0, 1, true)}, {farPointer(0, 5), structPointer(0, 1, 0)}}), root,
         "error invalidSegment"},
        {"double-far to a list", frame({{structPointer(0, 0, 1), farPointer(0, 1, true)},
                                        {farPointer(0, 2), listPointer(0, Size::byte, 4)},
                                        {bytesWord("abc")}}),
         rootText(0), "text \"abc\""},
        // A landing pad that lands on itself would resolve for ever.
        {"far pointer loop", frame({{farPointer(0, 0)}}), root, "error invalidPointer"},
        {"far chain within the bound", frame({{farPointer(0, 1)}, {farPointer(0, 2)}, {structPointer(0, 1, 0), 5}}),
         rootWord, "word 5"},

        // Offsets that leave the segment: the reader is made, every read in it is a default.
        {"struct far past its segment", frame({{structPointer(1000, 1, 1)}}), root,
         "struct seg=0 data=8008+1 pointers=8016+1"},
        {"struct far past its segment reads 0", frame({{structPointer(1000, 1, 1)}}), rootWord, "word 0"},
        {"struct before its segment start", frame({{structPointer(-5, 1, 1)}}), rootWord, "word 0"},
        {"text of a struct before its segment start", frame({{structPointer(-5, 1, 1)}}), rootText(0),
         "error truncated"},
        {"largest offset", frame({{structPointer((1 << 29) - 1, 0xffff, 0xffff)}}), rootText(0), "error truncated"},
        {"smallest offset", frame({{structPointer(-(1 << 29), 0xffff, 0xffff)}}), rootWord, "word 0"},
        {"data section past the segment end", frame({{structPointer(0, 4, 0), 0x1122334455667788}}), rootFieldWidths,
         "11 1122 11223344 1122334455667788 | 0 0 0 0 false"},
        {"one-word data section", frame({{structPointer(0, 1, 0), 0x1122334455667788, 0xffffffffffffffff}}),
         rootFieldWidths, "11 1122 11223344 1122334455667788 | 0 0 0 0 false"},
        {"pointer of kind 3 as a struct field", frame({{structPointer(0, 0, 1), kOtherPointer}}), rootField(0),
         "absent"},
        {"list as a struct field", frame({{structPointer(0, 0, 1), listPointer(0, Size::byte, 0)}}), rootField(0),
         "absent"},
        {"struct field past the pointer section", frame({{structPointer(0, 0, 1), structPointer(0, 0, 0)}}),
         rootField(1), "absent"},

        // Texts.
        {"text", textMessage(listPointer(0, Size::byte, 4), {bytesWord("abc")}), rootText(0), "text \"abc\""},
        {"text of only the terminator", textMessage(listPointer(0, Size::byte, 1), {0}), rootText(0), "text \"\""},
        {"text of count 0", textMessage(listPointer(0, Size::byte, 0), {}), rootText(0), "text \"\""},
        {"null text", textMessage(0, {}), rootText(0), "text \"\""},
        {"text past the pointer section", textMessage(listPointer(0, Size::byte, 4), {bytesWord("abc")}),
         rootText(1), "text \"\""},
        {"text without its terminator loses the last byte",
         textMessage(listPointer(0, Size::byte, 4), {bytesWord("abcd")}), rootText(0), "text \"abc\""},
        {"text of invalid UTF-8", textMessage(listPointer(0, Size::byte, 3), {bytesWord("\xff\xfe")}), rootText(0),
         "text \"\""},
        {"text of eight-byte elements", textMessage(listPointer(0, Size::eightBytes, 1), {bytesWord("abc")}),
         rootText(0), "error unexpectedKind"},
        {"text of a struct pointer", textMessage(structPointer(0, 1, 0), {bytesWord("abc")}), rootText(0),
         "error unexpectedKind"},
        {"text of kind 3", textMessage(kOtherPointer, {}), rootText(0), "error unexpectedKind"},
        {"text longer than its segment", textMessage(listPointer(0, Size::byte, 20), {bytesWord("abcdefgh")}),
         rootText(0), "error truncated"},
        {"text before its segment start", textMessage(listPointer(-4, Size::byte, 4), {}), rootText(0),
         "error truncated"},
        {"largest text count", textMessage(listPointer(0, Size::byte, (1u << 29) - 1), {0}), rootText(0),
         "error truncated"},
        {"data", textMessage(listPointer(0, Size::byte, 16), {1, 2}), rootData, "data 16 bytes"},
        {"empty data", textMessage(listPointer(0, Size::byte, 0), {}), rootData, "data 0 bytes"},
        {"null data", textMessage(0, {}), rootData, "absent"},
        {"data past its segment", textMessage(listPointer(0, Size::byte, 17), {1, 2}), rootData, "error truncated"},
        {"data of two-byte elements", textMessage(listPointer(0, Size::twoBytes, 4), {1}), rootData,
         "error unexpectedKind"},

        // Lists.
        {"plain list", textMessage(listPointer(0, Size::fourBytes, 2), {1}), rootList(0),
         "list seg=0 at=16 size=4 count=2 composite=0+0"},
        {"composite list", compositeMessage(2, structPointer(2, 1, 0), {5, 6}), rootList(0),
         "list seg=0 at=24 size=7 count=2 composite=1+0"},
        {"composite elements", compositeMessage(2, structPointer(2, 1, 0), {5, 6}), rootStructList(0),
         "elements 5 6"},
        {"composite elements with pointers",
         compositeMessage(4, structPointer(2, 1, 1), {5, 0, 6, listPointer(0, Size::byte, 0)}), rootStructList(0),
         "elements 5 6"},
        {"composite elements smaller than the reader expects", compositeMessage(0, structPointer(2, 0, 0), {}),
         rootStructList(0), "elements"},
        {"composite list through a far pointer",
         frame({{structPointer(0, 0, 1), farPointer(0, 1)},
                {listPointer(0, Size::composite, 1), structPointer(1, 1, 0), 8}}),
         rootStructList(0), "elements 8"},
        {"null struct list", textMessage(0, {}), rootStructList(0), "elements"},
        {"struct list of pointers", textMessage(listPointer(0, Size::pointer, 1), {structPointer(0, 0, 0)}),
         rootStructList(0), "elements"},
        {"struct list of eight-byte elements", textMessage(listPointer(0, Size::eightBytes, 2), {5, 6}),
         rootStructList(0), "elements"},
        {"composite tag that is not a struct", compositeMessage(2, listPointer(2, Size::byte, 1), {5, 6}),
         rootList(0), "error invalidPointer"},
        {"struct list with a tag that is not a struct", compositeMessage(2, listPointer(2, Size::byte, 1), {5, 6}),
         rootStructList(0), "elements"},
        {"composite tag past the segment", frame({{structPointer(0, 0, 1), listPointer(0, Size::composite, 0)}}),
         rootList(0), "error truncated"},
        {"negative composite count", compositeMessage(2, structPointer(-1, 1, 0), {5, 6}), rootList(0),
         "list seg=0 at=24 size=7 count=-1 composite=1+0"},
        {"struct list of a negative count", compositeMessage(2, structPointer(-1, 1, 0), {5, 6}),
         rootStructList(0), "elements"},
        {"composite elements past the segment", compositeMessage(2, structPointer(3, 1, 0), {5, 6}),
         rootStructList(0), "elements"},
        // Empty elements count as a word each: a 4-word message cannot claim 2^29 - 1 entries.
        {"composite of empty elements", compositeMessage(0, structPointer((1 << 29) - 1, 0, 0), {}),
         rootStructList(0), "elements"},
        {"composite of the largest elements", compositeMessage(0, structPointer(2, 0xffff, 0xffff), {}),
         rootStructList(0), "elements"},

        // IpAddr (1 data word, 1 pointer) and Endpoint (1, 1).
        {"v4 address", frame({{structPointer(0, 1, 1), 1 | (std::uint64_t{0xC0A80102} << 32), 0}}), rootIp,
         "192.168.1.2"},
        {"v6 address", frame({{structPointer(0, 1, 1), 2, listPointer(0, Size::byte, 16), 0xfd, 0x0100000000000000}}),
         rootIp, "fd00:0:0:0:0:0:0:1"},
        {"v6 address of 15 bytes",
         frame({{structPointer(0, 1, 1), 2, listPointer(0, Size::byte, 15), 0xfd, 0x0100000000000000}}), rootIp,
         "absent"},
        {"v6 address of kind 3", frame({{structPointer(0, 1, 1), 2, kOtherPointer}}), rootIp, "absent"},
        {"unset address", frame({{structPointer(0, 1, 1), 0, 0}}), rootIp, "absent"},
        {"address of discriminant 3", frame({{structPointer(0, 1, 1), 3 | (std::uint64_t{0xC0A80102} << 32), 0}}),
         rootIp, "absent"},
        {"v4 endpoint", frame({{structPointer(0, 1, 1), 443, structPointer(0, 1, 1), 1 | (std::uint64_t{0x0A000001} << 32), 0}}),
         rootEndpoint, "10.0.0.1:443"},
        {"port 0", frame({{structPointer(0, 1, 1), 0, structPointer(0, 1, 1), 1 | (std::uint64_t{0x0A000001} << 32), 0}}),
         rootEndpoint, "10.0.0.1:0"},
        {"v6 endpoint without brackets",
         frame({{structPointer(0, 1, 1), 8080, structPointer(0, 1, 1), 2, listPointer(0, Size::byte, 16), 0x0000b80d0120,
                 0x0100000000000000}}),
         rootEndpoint, "2001:db8:0:0:0:0:0:1:8080"},
        {"endpoint without an address", frame({{structPointer(0, 1, 1), 443, 0}}), rootEndpoint, "absent"},
        {"endpoint whose address is a list", frame({{structPointer(0, 1, 1), 443, listPointer(0, Size::byte, 0)}}),
         rootEndpoint, "absent"},
        {"endpoint without pointers", frame({{structPointer(0, 1, 0), 443}}), rootEndpoint, "absent"},
        {"endpoint with an unset address", frame({{structPointer(0, 1, 1), 443, structPointer(0, 1, 1), 0, 0}}),
         rootEndpoint, "absent"},
    };
    // Returned by reference to the static table, so it stays valid after the call and is not
    // copied for the loop.
    return table;
}

TEST(ShellCapnpReader, HandMadeFixtures) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each row
    // that differs.
    for (const auto& fixture : fixtures()) {
        EXPECT_EQ(run(fixture.bytes, fixture.probe), fixture.expected) << fixture.name;
    }
}

TEST(ShellCapnpReader, PointerResolutionOutsideTheMessageFails) {
    // One segment of two words: the root pointer at byte 0 and the value 7 at byte 8. Valid
    // pointer locations therefore end at byte 16.
    auto message = CapnpMessage::parse(frame({{structPointer(0, 1, 0), 7}}));
    ASSERT_TRUE(message);
    // Segment indexes start at 0, so 1 is already one past the last segment.
    EXPECT_EQ(show(message->structAt(1, 0)), "error invalidSegment");
    // Indexes and offsets are signed, so a negative one has to be refused rather than wrapped to a
    // large unsigned value.
    EXPECT_EQ(show(message->structAt(-1, 0)), "error invalidSegment");
    EXPECT_EQ(show(message->structAt(0, -8)), "error truncated");
    // Byte 16 is the end of the segment: the offset itself is not beyond it, but no pointer word
    // is left to read there.
    EXPECT_EQ(show(message->structAt(0, 16)), "error truncated");
    // The pointer would cover bytes 12 to 19, four of them past the end, so checking the start
    // alone would not catch it.
    EXPECT_EQ(show(message->listAt(0, 12)), "error truncated");
}

TEST(ShellCapnpReader, LittleEndianReads) {
    // Nine bytes, read from offset 1, so the reads are unaligned and the widest one ends exactly
    // at the last byte.
    const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    EXPECT_EQ(readUInt16LE(bytes, 1), 0x0302);
    // The byte at the offset is the lowest: 02 03 04 05 gives 0x05040302.
    EXPECT_EQ(readUInt32LE(bytes, 1), 0x05040302u);
    EXPECT_EQ(readUInt64LE(bytes, 1), 0x0908070605040302u);
}

// ---------------------------------------------------------------------------------------
// Messages built by libcapnp.

void fillConnection(diagnose_schema::ConnectionEntry::Builder entry, std::uint64_t seed) {
    // Each field a value of its own, so that a field read from the wrong place shows.
    entry.setConnectionId(seed * 1000 + 1);
    // With seed * 1000 plus a number per field, entry 1 holds 1002 here and entry 2 holds 2002, so
    // a value tells both its entry and its field.
    entry.setSnapshotId(seed * 1000 + 2);
    // The one-byte fields get neighbouring values, so reading the byte next to the right one gives
    // a wrong number.
    entry.setProtocol(static_cast<std::uint8_t>(seed + 3));
    entry.setEndpointProtocol(static_cast<std::uint8_t>(seed + 4));
    entry.setLifecycle(static_cast<std::uint8_t>(seed + 5));
    entry.setPhase(static_cast<std::uint8_t>(seed + 6));
    // The top bit is set, so a sign extension on the way to a wider type would show.
    entry.setErrorCode(static_cast<std::uint32_t>(0x80000000u + seed));
    entry.setErrorSource(static_cast<std::uint8_t>(seed + 8));
    entry.setTargetPort(static_cast<std::uint16_t>(0xfff0 + seed));
    entry.setCreatedAtMs(seed * 1000 + 14);
    entry.setLastActivityAtMs(seed * 1000 + 15);
    entry.setLastTxAtMs(seed * 1000 + 16);
    entry.setLastRxAtMs(seed * 1000 + 17);
    entry.setClosedAtMs(seed * 1000 + 18);
    entry.setConnectedAtMs(seed * 1000 + 19);
    entry.setFirstRxAtMs(seed * 1000 + 20);
    entry.setDnsWaitUs(seed * 1000 + 21);
    // Almost all high bits are set, so cutting the value to 32 bits would show.
    entry.setTxBytes(0xffffffffffff0000ULL + seed);
    entry.setRxBytes(seed * 1000 + 23);
    entry.setTxBps(seed * 1000 + 24);
    entry.setRxBps(seed * 1000 + 25);
    // Negative for each seed, starting at -26 for seed 0, which checks that the reader keeps the
    // sign.
    entry.setProxyId(-static_cast<std::int64_t>(seed) - 26);
    // Starts at the smallest 64-bit value, where a conversion that loses the sign bit would be
    // caught.
    entry.setRuleId(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(seed));
    entry.setTargetDomain(fmt::format("host{}.example.test", seed));
    entry.setSniffedTargetDomain(fmt::format("sniffed{}.example.test", seed));
    // Holds multi-byte UTF-8, which must come through unchanged; invalid UTF-8, by contrast, reads
    // as an empty text.
    entry.setErrorMessage(fmt::format("error {} — ошибка", seed));
    auto source = entry.initSource();
    source.setPort(static_cast<std::uint16_t>(40000 + seed));
    source.initIp().setV4(0xC0000200u + static_cast<std::uint32_t>(seed));  // 192.0.2.x
    auto local = entry.initConnectorLocal();
    // Zero is also what an unset port reads as. The endpoint must still be printed, with ":0" at
    // its end.
    local.setPort(0);
    auto v6 = local.initIp().initV6(16);
    // The bytes in network order, expected back as 2001:db8:0:0:0:0:0:1001, with the run of zero
    // groups written out.
    const std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01};
    std::memcpy(v6.begin(), address, 16);
    entry.initTargetSocket().setPort(443);  // address unset
}

// Every field of one entry, as libcapnp and as the shell's reader see it.
void expectSameConnection(diagnose_schema::ConnectionEntry::Reader expected, const ConnectionEntryReader& entry) {
    // The values from libcapnp are the expected side, so the test states no byte offsets of its
    // own: if the reader takes a field from the wrong place, the two sides differ.
    EXPECT_EQ(entry.connectionId(), expected.getConnectionId());
    EXPECT_EQ(entry.snapshotId(), expected.getSnapshotId());
    EXPECT_EQ(entry.protocol(), expected.getProtocol());
    EXPECT_EQ(entry.endpointProtocol(), expected.getEndpointProtocol());
    EXPECT_EQ(entry.lifecycle(), expected.getLifecycle());
    EXPECT_EQ(entry.phase(), expected.getPhase());
    EXPECT_EQ(entry.errorCode(), expected.getErrorCode());
    EXPECT_EQ(entry.errorSource(), expected.getErrorSource());
    EXPECT_EQ(entry.createdAtMs(), expected.getCreatedAtMs());
    EXPECT_EQ(entry.lastActivityAtMs(), expected.getLastActivityAtMs());
    EXPECT_EQ(entry.lastTxAtMs(), expected.getLastTxAtMs());
    EXPECT_EQ(entry.lastRxAtMs(), expected.getLastRxAtMs());
    EXPECT_EQ(entry.closedAtMs(), expected.getClosedAtMs());
    EXPECT_EQ(entry.connectedAtMs(), expected.getConnectedAtMs());
    EXPECT_EQ(entry.firstRxAtMs(), expected.getFirstRxAtMs());
    EXPECT_EQ(entry.dnsWaitUs(), expected.getDnsWaitUs());
    EXPECT_EQ(entry.txBytes(), expected.getTxBytes());
    EXPECT_EQ(entry.rxBytes(), expected.getRxBytes());
    EXPECT_EQ(entry.txBps(), expected.getTxBps());
    EXPECT_EQ(entry.rxBps(), expected.getRxBps());
    EXPECT_EQ(entry.proxyId(), expected.getProxyId());
    EXPECT_EQ(entry.ruleId(), expected.getRuleId());
    // Copied into std::string so that the contents are compared, and so that a failure prints both
    // texts.
    EXPECT_EQ(entry.targetDomain(), std::string(expected.getTargetDomain().cStr()));
    EXPECT_EQ(entry.sniffedTargetDomain(), std::string(expected.getSniffedTargetDomain().cStr()));
    EXPECT_EQ(entry.errorMessage(), std::string(expected.getErrorMessage().cStr()));
    // The lines below dereference these three endpoints. ASSERT returns from this helper when one
    // is absent, which is why the helper must return void.
    ASSERT_TRUE(entry.source() && entry.connectorLocal() && entry.targetSocket());
    EXPECT_EQ(entry.source()->port(), expected.getSource().getPort());
    EXPECT_EQ(entry.connectorLocal()->port(), expected.getConnectorLocal().getPort());
    EXPECT_EQ(entry.targetSocket()->port(), expected.getTargetSocket().getPort());
    // The IPv4 address sits in the upper half of the address struct's data word, at byte 4; the
    // lower half starts with the tag that tells v4 from v6. The hand-made address rows shift their
    // value by 32 bits for the same reason.
    EXPECT_EQ(entry.source()->ip()->uint32At(4), expected.getSource().getIp().getV4());
}

TEST(ShellCapnpReader, ConnectionListsBuiltByLibcapnpReadFieldByField) {
    // The same content goes through both layouts. The fragmented one makes libcapnp write far
    // pointers, which a small message in a single segment does not need.
    for (bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "one object per segment" : "one segment");
        // A fresh builder for each pass, since the allocation strategy is fixed when it is
        // constructed.
        Built built(fragmented);
        auto entries = built.builder.initRoot<diagnose_schema::ConnectionList>().initEntries(3);
        // The loop index is the seed, so the three entries differ in their fields and a wrong
        // element stride would show.
        for (unsigned i = 0; i < 3; ++i) fillConnection(entries[i], i);
        const Bytes bytes = built.bytes();
        if (fragmented) {
            // Proves that the small first segment really spread the message out. Without this
            // check, a pass that stayed in one segment would repeat the first and test no far
            // pointers.
            EXPECT_GT(built.builder.getSegmentsForOutput().size(), 3u);
        }

        auto message = CapnpMessage::parse(bytes);
        ASSERT_TRUE(message);
        auto root = message->rootStruct();
        // Two conditions: the read succeeded, and the root pointer was not null.
        ASSERT_TRUE(root && *root);
        const auto elements = (*root)->structList(0);
        // ASSERT, because the loop below indexes three elements.
        ASSERT_EQ(elements.size(), 3u);
        for (unsigned i = 0; i < 3; ++i) {
            // Adds the entry number to each failure reported from the helper.
            SCOPED_TRACE(i);
            // The expected entry is read from the builder itself, not from the serialized bytes,
            // so the comparison covers the framing as well as the fields.
            expectSameConnection(built.builder.getRoot<diagnose_schema::ConnectionList>().asReader().getEntries()[i],
                                 ConnectionEntryReader{elements[i]});
            const ConnectionEntryReader entry{elements[i]};
            EXPECT_EQ(show(endpointText(*entry.source())), fmt::format("192.0.2.{}:{}", i, 40000 + i));
            // The last colon separates the port: 1001 is the final group of the address and 0 is
            // the port.
            EXPECT_EQ(show(endpointText(*entry.connectorLocal())), "2001:db8:0:0:0:0:0:1001:0");
            // The endpoint struct exists and has port 443, but its address was left unset, and a
            // port alone gives no text.
            EXPECT_EQ(show(endpointText(*entry.targetSocket())), "absent");
        }
    }
}

TEST(ShellCapnpReader, OtherListsBuiltByLibcapnpReadFieldByField) {
    for (bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "one object per segment" : "one segment");
        {
            // Each block builds a message of its own, because a message has one root and each
            // block needs a different root type.
            Built built(fragmented);
            auto entries = built.builder.initRoot<diagnose_schema::SocketList>().initEntries(2);
            entries[0].setProtocol(2);
            // The three texts differ, so swapped pointer slots would show.
            entries[0].setLocalAddress("127.0.0.1:1289");
            entries[0].setRemoteAddress("127.0.0.1:50000");
            entries[0].setState("ESTABLISHED");
            entries[1].setProtocol(1);  // texts left null
            auto message = CapnpMessage::parse(built.bytes());
            ASSERT_TRUE(message);
            const auto elements = (*message->rootStruct())->structList(0);
            ASSERT_EQ(elements.size(), 2u);
            const SocketEntryReader first{elements[0]}, second{elements[1]};
            EXPECT_EQ(first.protocol(), 2);
            EXPECT_EQ(first.localAddress(), "127.0.0.1:1289");
            EXPECT_EQ(first.remoteAddress(), "127.0.0.1:50000");
            EXPECT_EQ(first.state(), "ESTABLISHED");
            EXPECT_EQ(second.protocol(), 1);
            // A text that was never set is a null pointer and reads as an empty string, not as an
            // error.
            EXPECT_EQ(second.localAddress(), "");
            EXPECT_EQ(second.state(), "");
        }
        {
            Built built(fragmented);
            auto entries = built.builder.initRoot<diagnose_schema::FakeDnsList>().initEntries(2);
            entries[0].initFakeIp().setV4(0xC6120005);  // 198.18.0.5
            entries[0].initRealIp().setV4(0xCB007107);  // 203.0.113.7
            entries[0].setDomain("example.test");
            auto v6 = entries[1].initFakeIp().initV6(16);
            // Fills the address with 00, 11, 22 up to ff. No two bytes are equal, so a swapped or
            // shifted byte changes the printed text.
            for (unsigned k = 0; k < 16; ++k) v6[k] = static_cast<std::uint8_t>(k * 17);
            auto message = CapnpMessage::parse(built.bytes());
            ASSERT_TRUE(message);
            const auto elements = (*message->rootStruct())->structList(0);
            ASSERT_EQ(elements.size(), 2u);
            const FakeDnsEntryReader first{elements[0]}, second{elements[1]};
            EXPECT_EQ(show(ipAddressText(*first.fakeIp())), "198.18.0.5");
            EXPECT_EQ(show(ipAddressText(*first.realIp())), "203.0.113.7");
            EXPECT_EQ(first.domain(), "example.test");
            // The first group is 0x0011 and prints as 11: leading zeros inside a group are
            // dropped.
            EXPECT_EQ(show(ipAddressText(*second.fakeIp())), "11:2233:4455:6677:8899:aabb:ccdd:eeff");
            // The real address of the second entry was never initialised, so its pointer is null
            // and the accessor returns an empty optional. That differs from an address struct that
            // is present but unset.
            EXPECT_FALSE(second.realIp());
            EXPECT_EQ(second.domain(), "");
        }
        {
            Built built(fragmented);
            auto entries = built.builder.initRoot<diagnose_schema::UrlTestList>().initEntries(2);
            entries[0].setProxyId(-9);
            // Too large for a signed 32-bit integer, so a signed read would come out as -2.
            entries[0].setLatencyMs(0xfffffffe);
            entries[0].setHasLatency(true);
            entries[1].setProxyId(std::numeric_limits<std::int64_t>::max());
            // Sets the number but leaves the flag alone, to show that the two are stored
            // separately.
            entries[1].setLatencyMs(120);
            entries[1].setError("timed out");
            auto message = CapnpMessage::parse(built.bytes());
            ASSERT_TRUE(message);
            const auto elements = (*message->rootStruct())->structList(0);
            ASSERT_EQ(elements.size(), 2u);
            const UrlTestEntryReader first{elements[0]}, second{elements[1]};
            EXPECT_EQ(first.proxyId(), -9);
            EXPECT_EQ(first.latencyMs(), 0xfffffffeu);
            EXPECT_TRUE(first.hasLatency());
            EXPECT_EQ(first.error(), "");
            EXPECT_EQ(second.proxyId(), std::numeric_limits<std::int64_t>::max());
            EXPECT_EQ(second.latencyMs(), 120u);
            // The latency of 120 is still readable, yet the flag is false: a caller must ask
            // hasLatency rather than compare the number with 0.
            EXPECT_FALSE(second.hasLatency());
            EXPECT_EQ(second.error(), "timed out");
        }
        {
            // This message has no list. The root struct carries the numbers itself, so the
            // fragmented pass tests reaching the root through a far pointer.
            Built built(fragmented);
            auto stats = built.builder.initRoot<diagnose_schema::TrafficStats>();
            stats.setActiveConnections(3);
            // The largest 64-bit value has to come through whole, while the small neighbours 3, 5,
            // 6 and 7 are all different, so mixed-up counters would show.
            stats.setTxBytes(std::numeric_limits<std::uint64_t>::max());
            stats.setRxBytes(5);
            stats.setTxBps(6);
            stats.setRxBps(7);
            auto message = CapnpMessage::parse(built.bytes());
            ASSERT_TRUE(message);
            // The first dereference unwraps the result and the second the optional; the reader
            // then wraps the root struct directly.
            const TrafficStatsReader read{**message->rootStruct()};
            EXPECT_EQ(read.activeConnections(), 3u);
            EXPECT_EQ(read.txBytes(), std::numeric_limits<std::uint64_t>::max());
            EXPECT_EQ(read.rxBytes(), 5u);
            EXPECT_EQ(read.txBps(), 6u);
            EXPECT_EQ(read.rxBps(), 7u);
        }
    }
}

}  // namespace
}  // namespace shell
