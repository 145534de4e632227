/*
 * Turns a Message into wire bytes, in the field order parse_message reads. write_message checks
 * section counts and option lengths before writing anything, then passes the fields to a Writer,
 * which refuses names and record data that do not fit their limits. Names are written in full,
 * without compression pointers, and m.edns goes out as the last additional record. On an error the
 * partly filled buffer is discarded with the Writer.
 */
#include <fmt/format.h>

#include "dns/message/message.hpp"

namespace dns {

// The root name gives an empty string, and no trailing dot is added. Dots inside a label are not
// escaped, so different names can give the same text.
std::string Name::to_dotted() const {
    std::string out;
    for (const auto& label : labels) {
        if (!out.empty()) out += '.';
        out += label;
    }
    return out;
}

namespace {

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

    common::Result<void> name(const Name& name) {
        std::size_t wire_length = 1;
        for (const auto& label : name.labels) {
            // An empty label would be written as a zero length byte, which ends the name early.
            // Checking all labels before the first write means a refused name adds no bytes.
            if (label.empty() || label.size() > kMaxLabelLength) {
                return common::fail(fmt::format("dns label of {} bytes cannot be written", label.size()));
            }
            wire_length += 1 + label.size();
            if (wire_length > kMaxNameWireLength) return common::fail("dns name longer than 255 bytes");
        }
        for (const auto& label : name.labels) {
            u8(static_cast<std::uint8_t>(label.size()));
            out_.insert(out_.end(), label.begin(), label.end());
        }
        u8(0);
        return {};
    }

    common::Result<void> record(const Name& owner, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                                std::span<const std::uint8_t> data) {
        // Checked first so that the 16-bit cast of the length below loses nothing.
        if (data.size() > 0xFFFF) return common::fail("dns record data longer than 65535 bytes");
        if (auto written = name(owner); !written) return written;
        u16(type);
        u16(klass);
        u32(ttl);
        u16(static_cast<std::uint16_t>(data.size()));
        bytes(data);
        return {};
    }

    // Moves the buffer out, so this is the last call on a Writer.
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// Has no way to report an error: it relies on write_message having checked each option's length.
// The total length is checked later by record().
std::vector<std::uint8_t> opt_data(const Edns& edns) {
    Writer w;
    for (const auto& option : edns.options) {
        w.u16(option.code);
        w.u16(static_cast<std::uint16_t>(option.data.size()));
        w.bytes(option.data);
    }
    return w.take();
}

}  // namespace

common::Result<std::vector<std::uint8_t>> write_message(const Message& m) {
    // The OPT record takes one place in the count, so 65535 additionals plus edns are refused.
    const std::size_t additional_count = m.additionals.size() + (m.edns ? 1 : 0);
    for (std::size_t count : {m.questions.size(), m.answers.size(), m.authorities.size(), additional_count}) {
        if (count > 0xFFFF) return common::fail("dns section holds more than 65535 entries");
    }
    if (m.edns) {
        for (const auto& option : m.edns->options) {
            if (option.data.size() > 0xFFFF) return common::fail("EDNS option longer than 65535 bytes");
        }
    }

    Writer w;
    w.u16(m.id);
    // Values wider than four bits lose their upper bits. Opcode 2 with rcode 3 gives 0x1003.
    std::uint16_t flags = static_cast<std::uint16_t>((m.opcode & 0x0F) << 11 | (m.rcode & 0x0F));
    if (m.response) flags |= 0x8000;
    if (m.authoritative) flags |= 0x0400;
    if (m.truncated) flags |= 0x0200;
    if (m.recursion_desired) flags |= 0x0100;
    if (m.recursion_available) flags |= 0x0080;
    if (m.zero) flags |= 0x0040;
    if (m.authentic_data) flags |= 0x0020;
    if (m.checking_disabled) flags |= 0x0010;
    w.u16(flags);
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(additional_count));

    for (const auto& q : m.questions) {
        if (auto written = w.name(q.name); !written) return std::unexpected(written.error());
        w.u16(q.type);
        w.u16(q.klass);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *section) {
            if (auto written = w.record(r.name, r.type, r.klass, r.ttl, r.data); !written) {
                return std::unexpected(written.error());
            }
        }
    }
    if (m.edns) {
        // The reverse of edns_from_record: extended_rcode 1, version 0 and flags 0x8000 pack into
        // 0x01008000.
        const std::uint32_t ttl = std::uint32_t{m.edns->extended_rcode} << 24 |
                                  std::uint32_t{m.edns->version} << 16 | m.edns->flags;
        if (auto written = w.record(Name{}, kTypeOpt, m.edns->udp_payload_size, ttl, opt_data(*m.edns)); !written) {
            return std::unexpected(written.error());
        }
    }
    return w.take();
}

}  // namespace dns
