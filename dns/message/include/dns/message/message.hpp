#pragma once
// DNS messages in wire form (RFC 1035) with the EDNS(0) OPT record (RFC 6891).
//
// The parser reads compressed names and refuses anything malformed: pointer loops and
// forward pointers, labels or records that run past the end, oversized names, a second
// OPT record. It never reads outside the given bytes. The writer never compresses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;

// A domain name as its labels, each label's bytes exactly as received (letter case and
// any byte value kept). The root name has no labels.
struct Name {
    std::vector<std::string> labels;

    // Dotted form without a trailing dot; the root name is "".
    std::string to_dotted() const;
    bool operator==(const Name&) const = default;
};

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;  // as received, the top bit included

    bool operator==(const Question&) const = default;
};

// A resource record. The data is kept as raw bytes: names inside it (CNAME, MX...) may
// hold compression pointers into the message they came from.
struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const Record&) const = default;
};

struct EdnsOption {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const EdnsOption&) const = default;
};

// The OPT pseudo-record, taken out of the additional section.
struct Edns {
    std::uint16_t udp_payload_size = 0;
    std::uint8_t extended_rcode = 0;
    std::uint8_t version = 0;
    std::uint16_t flags = 0;  // the DO bit and the reserved Z bits
    std::vector<EdnsOption> options;

    bool operator==(const Edns&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    bool response = false;             // QR
    std::uint8_t opcode = 0;           // 4 bits
    bool authoritative = false;        // AA
    bool truncated = false;            // TC
    bool recursion_desired = false;    // RD
    bool recursion_available = false;  // RA
    bool zero = false;                 // Z, reserved
    bool authentic_data = false;       // AD
    bool checking_disabled = false;    // CD
    std::uint8_t rcode = 0;            // 4 bits of the header

    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;  // without the OPT record
    std::optional<Edns> edns;

    bool operator==(const Message&) const = default;
};

common::Result<Message> parse_message(std::span<const std::uint8_t> wire);

// Fails when a name, label, record or section does not fit the wire format.
common::Result<std::vector<std::uint8_t>> write_message(const Message& message);

}  // namespace dns
