/*
 * Turns the wire bytes of one DNS message into a Message or an error. parse_message reads the
 * header and then the four sections in wire order through one Reader, whose offset carries the
 * position from field to field. The first failed read ends the parse, and TRY_ASSIGN hands its
 * error up. An OPT record in the additional section becomes m.edns, with its data read by a second
 * Reader.
 */
#include <fmt/format.h>

#include "dns/message/message.hpp"

namespace dns {
namespace {

// Reads big-endian fields from a message, failing instead of reading past its end.
class Reader {
public:
    // The bytes are borrowed: they must outlive the Reader and the spans that bytes() returns.
    explicit Reader(std::span<const std::uint8_t> wire) : wire_(wire) {}

    std::size_t offset() const { return offset_; }
    // Cannot wrap below zero, because offset_ moves only after a check that the bytes it skips
    // exist.
    std::size_t remaining() const { return wire_.size() - offset_; }

    common::Result<std::uint8_t> u8(const char* what) {
        if (remaining() < 1) return truncated(what);
        return wire_[offset_++];
    }
    common::Result<std::uint16_t> u16(const char* what) {
        if (remaining() < 2) return truncated(what);
        std::uint16_t v = static_cast<std::uint16_t>(wire_[offset_] << 8 | wire_[offset_ + 1]);
        offset_ += 2;
        return v;
    }
    common::Result<std::uint32_t> u32(const char* what) {
        auto high = u16(what);
        if (!high) return std::unexpected(high.error());
        auto low = u16(what);
        if (!low) return std::unexpected(low.error());
        return std::uint32_t{*high} << 16 | *low;
    }
    common::Result<std::span<const std::uint8_t>> bytes(std::size_t n, const char* what) {
        if (remaining() < n) return truncated(what);
        auto out = wire_.subspan(offset_, n);
        offset_ += n;
        return out;
    }

    // A name at the current offset. Each compression pointer must point before the start
    // of the stretch that holds it, so the stretches move strictly backwards and a loop is
    // impossible.
    common::Result<Name> name() {
        Name out;
        std::size_t wire_length = 1;  // the final zero-length label
        std::size_t pos = offset_;
        // Example: a name at 49 holds "mail" and then, at 54, the pointer C0 10. Its target 16
        // lies before 49, so reading goes on there, and a further pointer would have to aim below
        // 16.
        std::size_t stretch_start = offset_;
        bool jumped = false;
        while (true) {
            if (pos >= wire_.size()) return truncated("name");
            std::uint8_t len = wire_[pos];
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= wire_.size()) return truncated("name pointer");
                // The target is 14 bits wide: the low six bits of this byte, then the next byte.
                // C3 FF gives 1023.
                std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | wire_[pos + 1];
                if (target >= stretch_start) {
                    return common::fail(fmt::format("dns name pointer at offset {} does not point backwards", pos));
                }
                // Only the first pointer sets where the next field starts, right behind its two
                // bytes. Later jumps read earlier parts of the message and must leave offset_
                // alone.
                if (!jumped) offset_ = pos + 2;
                jumped = true;
                pos = stretch_start = target;
                continue;
            }
            if ((len & 0xC0) != 0) {
                return common::fail(fmt::format("dns name has unsupported label type 0x{:02x}", len & 0xC0));
            }
            if (len == 0) {
                if (!jumped) offset_ = pos + 1;
                return out;
            }
            if (pos + 1 + len > wire_.size()) return truncated("name label");
            // Counts the expanded name across all jumps, so pointers cannot get round the limit.
            // Labels of 63 bytes add 64 each: the count is 193 after three and 257 at the fourth,
            // which fails.
            wire_length += 1 + len;
            if (wire_length > kMaxNameWireLength) return common::fail("dns name longer than 255 bytes");
            out.labels.emplace_back(reinterpret_cast<const char*>(&wire_[pos + 1]), len);
            pos += 1 + len;
        }
    }

private:
    static std::unexpected<common::Error> truncated(const char* what) {
        return common::fail(fmt::format("dns message truncated in {}", what));
    }

    std::span<const std::uint8_t> wire_;
    std::size_t offset_ = 0;
};

// Declares two variables in the surrounding scope, so it needs a braced block and a var not yet
// used there. The expression is evaluated once, and its value is moved out of the result.
#define TRY_ASSIGN(var, expr)                          \
    auto var##_result = (expr);                        \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

common::Result<Question> read_question(Reader& in) {
    TRY_ASSIGN(name, in.name());
    TRY_ASSIGN(type, in.u16("question type"));
    TRY_ASSIGN(klass, in.u16("question class"));
    return Question{std::move(name), type, klass};
}

common::Result<Record> read_record(Reader& in) {
    TRY_ASSIGN(name, in.name());
    TRY_ASSIGN(type, in.u16("record type"));
    TRY_ASSIGN(klass, in.u16("record class"));
    TRY_ASSIGN(ttl, in.u32("record ttl"));
    TRY_ASSIGN(length, in.u16("record data length"));
    // This is a view into the message; the Record built below copies the bytes and so does not
    // depend on the wire buffer.
    TRY_ASSIGN(data, in.bytes(length, "record data"));
    return Record{std::move(name), type, klass, ttl, {data.begin(), data.end()}};
}

common::Result<Edns> edns_from_record(const Record& opt) {
    if (!opt.name.labels.empty()) return common::fail("dns OPT record owner is not the root name");
    Edns edns;
    // OPT reuses the fixed record fields: the class holds the payload size and the TTL packs three
    // values. A TTL of 0x01008000 gives extended_rcode 1, version 0 and flags 0x8000.
    edns.udp_payload_size = opt.klass;
    edns.extended_rcode = static_cast<std::uint8_t>(opt.ttl >> 24);
    edns.version = static_cast<std::uint8_t>(opt.ttl >> 16);
    edns.flags = static_cast<std::uint16_t>(opt.ttl);
    Reader in(opt.data);
    // Options must fill the record data exactly; one to three leftover bytes fail as a truncated
    // code or length.
    while (in.remaining() > 0) {
        TRY_ASSIGN(code, in.u16("EDNS option code"));
        TRY_ASSIGN(length, in.u16("EDNS option length"));
        TRY_ASSIGN(data, in.bytes(length, "EDNS option data"));
        edns.options.push_back({code, {data.begin(), data.end()}});
    }
    return edns;
}

}  // namespace

common::Result<Message> parse_message(std::span<const std::uint8_t> wire) {
    Reader in(wire);
    Message m;
    TRY_ASSIGN(id, in.u16("header"));
    TRY_ASSIGN(flags, in.u16("header"));
    TRY_ASSIGN(qdcount, in.u16("header"));
    TRY_ASSIGN(ancount, in.u16("header"));
    TRY_ASSIGN(nscount, in.u16("header"));
    TRY_ASSIGN(arcount, in.u16("header"));
    m.id = id;
    m.response = flags & 0x8000;
    // The opcode sits in bits 11 to 14: 0x9000 >> 11 is 18, and the mask drops the response bit to
    // leave 2. Together the masks here cover all 16 bits, so write_message can rebuild the word.
    m.opcode = static_cast<std::uint8_t>(flags >> 11 & 0x0F);
    m.authoritative = flags & 0x0400;
    m.truncated = flags & 0x0200;
    m.recursion_desired = flags & 0x0100;
    m.recursion_available = flags & 0x0080;
    m.zero = flags & 0x0040;
    m.authentic_data = flags & 0x0020;
    m.checking_disabled = flags & 0x0010;
    m.rcode = static_cast<std::uint8_t>(flags & 0x000F);

    // Counts come from the sender: every entry takes at least 5 bytes, so a count that
    // cannot fit fails on the first missing byte rather than reserving memory up front.
    for (unsigned i = 0; i < qdcount; ++i) {
        TRY_ASSIGN(question, read_question(in));
        m.questions.push_back(std::move(question));
    }
    for (unsigned i = 0; i < ancount; ++i) {
        TRY_ASSIGN(record, read_record(in));
        m.answers.push_back(std::move(record));
    }
    for (unsigned i = 0; i < nscount; ++i) {
        TRY_ASSIGN(record, read_record(in));
        m.authorities.push_back(std::move(record));
    }
    for (unsigned i = 0; i < arcount; ++i) {
        TRY_ASSIGN(record, read_record(in));
        // Only this section gives OPT special treatment; in the answer or authority section it
        // stays an ordinary record.
        if (record.type != kTypeOpt) {
            m.additionals.push_back(std::move(record));
            continue;
        }
        if (m.edns) return common::fail("dns message carries more than one OPT record");
        TRY_ASSIGN(edns, edns_from_record(record));
        m.edns = std::move(edns);
    }
    if (in.remaining() != 0) {
        return common::fail(fmt::format("dns message has {} trailing bytes", in.remaining()));
    }
    return m;
}

#undef TRY_ASSIGN

}  // namespace dns
