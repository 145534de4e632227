/*
 * Tests the parser and the writer with hand-built messages. header() and cat() assemble wire bytes
 * part by part, so the offsets used in compression pointers can be counted by hand. Malformed
 * input runs through one parameterised test that looks for a fragment of the error text. The
 * writer tests parse their own output and compare it with the original message, or expect a
 * refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message/message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A part starts at the sum of the sizes before it: after the 12-byte header and the 21-byte
// kQuestion, the next part begins at 33.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only the low byte of each count is written, so counts must stay below 256. The id is fixed at
// 0x1234, and the default flags set only recursion desired.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar, std::uint16_t flags = 0x0100) {
    return {0x12, 0x34, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
            static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, static_cast<std::uint8_t>(ns), 0,
            static_cast<std::uint8_t>(ar)};
}

// www.Example.com, A, IN
const Bytes kQuestion = {3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};

// The first answer takes 16 bytes from offset 33, so the second starts at 49. Its pointer to 16
// therefore goes backwards and is accepted, and the name continues with "Example.com".
TEST(DnsMessageParse, ReadsCompressedNamesAndSections) {
    // The answer's owner is a pointer to the question name (offset 12); a second answer
    // names "mail" followed by a pointer to "Example.com" (offset 16).
    Bytes wire = cat({header(1, 2, 0, 0, 0x8180), kQuestion,
                      {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 7},
                      {4, 'm', 'a', 'i', 'l', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 8}});
    auto m = dns::parse_message(wire);
    ASSERT_TRUE(m) << m.error().what();
    EXPECT_EQ(m->id, 0x1234);
    EXPECT_TRUE(m->response);
    EXPECT_TRUE(m->recursion_desired);
    EXPECT_TRUE(m->recursion_available);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name.to_dotted(), "www.Example.com");
    ASSERT_EQ(m->answers.size(), 2u);
    EXPECT_EQ(m->answers[0].name.to_dotted(), "www.Example.com");
    // The TTL bytes 0, 0, 0x0E, 0x10 are 14 x 256 + 16 = 3600.
    EXPECT_EQ(m->answers[0].ttl, 3600u);
    EXPECT_EQ(m->answers[1].name.to_dotted(), "mail.Example.com");
    EXPECT_EQ(m->answers[1].data, (Bytes{192, 0, 2, 8}));
    EXPECT_FALSE(m->edns);
}

TEST(DnsMessageParse, TakesOptOutOfTheAdditionalSection) {
    // In the first record, type 41 is OPT, the class 0x04D0 is the payload size 1232, and the TTL
    // bytes 00 00 80 00 leave only the flags set. Its 8 data bytes are one option: code 10, length
    // 4 and four bytes. The second record has type 16 and must stay in the additional section.
    Bytes wire = cat({header(1, 0, 0, 2), kQuestion,
                      {0, 0, 41, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0, 8, 0, 10, 0, 4, 1, 2, 3, 4},
                      {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 1, 0}});
    auto m = dns::parse_message(wire);
    ASSERT_TRUE(m) << m.error().what();
    ASSERT_TRUE(m->edns);
    EXPECT_EQ(m->edns->udp_payload_size, 1232);
    EXPECT_EQ(m->edns->version, 0);
    EXPECT_EQ(m->edns->flags, 0x8000);
    ASSERT_EQ(m->edns->options.size(), 1u);
    EXPECT_EQ(m->edns->options[0].code, 10);
    EXPECT_EQ(m->edns->options[0].data, (Bytes{1, 2, 3, 4}));
    // The header announced two additional records; the OPT record is no longer among them.
    EXPECT_EQ(m->additionals.size(), 1u);
}

// The error field holds only a part of the expected message, so a case can leave out details such
// as offsets.
struct MalformedCase {
    const char* what;
    Bytes wire;
    const char* error;
};

class DnsMessageMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(DnsMessageMalformed, IsRefused) {
    auto m = dns::parse_message(GetParam().wire);
    // Must stop the test here, since a successful result has no error to read below.
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().what().find(GetParam().error), std::string::npos) << m.error().what();
}

// All five labels are really present, so the length limit is what fails and not a truncated read.
// The parser gives up at the fourth label, where the count reaches 1 + 4 x 64 = 257.
Bytes long_name_question() {
    Bytes q;
    for (int i = 0; i < 5; ++i) {  // 5 x 64 bytes > 255
        q.push_back(63);
        q.insert(q.end(), 63, 'a');
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Each case should fail for one reason, so the expected text shows which check fired. The pointer
// cases hinge on where the current stretch starts: a pointer at 12 to 12 is refused because the
// target must be lower, not equal. In "pointer into its own target" the owner starts at 33 and its
// pointer aims at 33 again. C3 FF means offset 1023, which fails the same check before any read
// there. In "EDNS option past its record" the option claims 9 bytes, but its record has only 1
// left.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsMessageMalformed,
    testing::Values(
        MalformedCase{"empty", {}, "truncated in header"},
        MalformedCase{"short header", {0x12, 0x34, 1, 0, 0, 1, 0}, "truncated in header"},
        MalformedCase{"question missing", header(1, 0, 0, 0), "truncated in name"},
        MalformedCase{"pointer to itself", cat({header(1, 0, 0, 0), {0xC0, 12, 0, 1, 0, 1}}), "does not point backwards"},
        MalformedCase{"pointer loop through a label", cat({header(1, 0, 0, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1}}),
                      "does not point backwards"},
        MalformedCase{"pointer into its own target",
                      cat({header(1, 1, 0, 0), kQuestion, {1, 'b', 0xC0, 33, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}),
                      "does not point backwards"},
        MalformedCase{"pointer beyond the end", cat({header(1, 0, 0, 0), {0xC3, 0xFF, 0, 1, 0, 1}}),
                      "does not point backwards"},
        MalformedCase{"pointer cut in half", cat({header(1, 0, 0, 0), {0xC0}}), "truncated in name pointer"},
        MalformedCase{"label past the end", cat({header(1, 0, 0, 0), {5, 'a', 'b'}}), "truncated in name label"},
        MalformedCase{"extended label type", cat({header(1, 0, 0, 0), {0x41, 0, 0, 1, 0, 1}}), "label type 0x40"},
        MalformedCase{"name over 255 bytes", cat({header(1, 0, 0, 0), long_name_question()}), "longer than 255"},
        MalformedCase{"question type cut", cat({header(1, 0, 0, 0), {0, 0}}), "truncated in question type"},
        MalformedCase{"record data past the end",
                      cat({header(1, 1, 0, 0), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0}}),
                      "truncated in record data"},
        MalformedCase{"more answers than present", cat({header(1, 3, 0, 0), kQuestion}), "truncated in name"},
        MalformedCase{"two OPT records",
                      cat({header(0, 0, 0, 2), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}}),
                      "more than one OPT"},
        MalformedCase{"OPT owner not root", cat({header(0, 0, 0, 1), {1, 'a', 0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}}),
                      "not the root name"},
        MalformedCase{"EDNS option past its record",
                      cat({header(0, 0, 0, 1), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 5, 0, 10, 0, 9, 1}}),
                      "truncated in EDNS option data"},
        MalformedCase{"trailing bytes", cat({header(1, 0, 0, 0), kQuestion, {0}}), "1 trailing bytes"}),
    [](const testing::TestParamInfo<MalformedCase>& param_info) {
        // GoogleTest accepts only letters, digits and underscores here, so "two OPT records"
        // becomes two_OPT_records. The results must stay unique within the suite, so a new case
        // needs text that still differs after the replacement.
        std::string name = param_info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(DnsMessageWrite, RoundTripsEveryField) {
    dns::Message m;
    m.id = 0xBEEF;
    m.response = true;
    m.opcode = 2;
    m.authoritative = m.truncated = m.recursion_desired = m.recursion_available = true;
    m.zero = m.authentic_data = m.checking_disabled = true;
    m.rcode = 3;
    // The class has its top bit set, which shows that all 16 bits survive the trip.
    m.questions.push_back({dns::Name{{"MiXeD", "test"}}, dns::kTypeAaaa, 0x8001});
    m.answers.push_back({dns::Name{{"a", "test"}}, dns::kTypeA, dns::kClassIn, 600, {198, 18, 1, 1}});
    m.authorities.push_back({dns::Name{}, dns::kTypeNs, dns::kClassIn, 1, {0}});
    m.additionals.push_back({dns::Name{{"x"}}, dns::kTypeTxt, dns::kClassIn, 2, {1, 'y'}});
    // The second option has no data, so a length of zero is covered too.
    m.edns = dns::Edns{4096, 1, 0, 0x8000, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {12, {}}}};

    auto wire = dns::write_message(m);
    ASSERT_TRUE(wire) << wire.error().what();
    // Names are written in full: the answer owner does not point at the question.
    EXPECT_EQ(std::string(wire->begin() + 12, wire->begin() + 19), std::string("\x05MiXeD", 6) + "\x04");
    auto back = dns::parse_message(*wire);
    ASSERT_TRUE(back) << back.error().what();
    // For this to hold, the OPT record must come back as edns and not as a second additional
    // record.
    EXPECT_EQ(*back, m);
}

TEST(DnsMessageWrite, RefusesNamesTheWireCannotHold) {
    struct Case {
        const char* what;
        dns::Name name;
    };
    // In the last case each label is allowed by itself, but four of them take 256 bytes, and the
    // final zero makes 257, over the limit of 255.
    const Case cases[] = {
        {"empty label", dns::Name{{"a", "", "b"}}},
        {"label of 64 bytes", dns::Name{{std::string(64, 'a')}}},
        {"name of 256 bytes", dns::Name{{std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                          std::string(63, 'd')}}},
    };
    for (const auto& c : cases) {
        // A fresh message for each case leaves the name as the only possible cause of a refusal.
        dns::Message m;
        m.questions.push_back({c.name, dns::kTypeA, dns::kClassIn});
        EXPECT_FALSE(dns::write_message(m)) << c.what;
    }
}

}  // namespace
