// The diagnostics schema is a wire format shared by two programs: every struct id, size and
// field position must stay exactly as published. Both the generated code and the schema file
// (read back through the capnp compiler) are checked against one table.

#include <diagnose_schema/diagnose.capnp.h>

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing_support/process.hpp"

namespace diagnose_schema {
namespace {

// The id of the schema file, which each struct carries as its scope id. The schema file test
// searches for the same number as text, so the two must change together.
constexpr uint64_t kFileId = 0xb12d8a4b3c6f0e91ULL;

// "bits[a, b)" for data fields, "ptr[n]" for pointers, "void" for a member without storage;
// the compiler's own notation, so both sources compare as text.
struct FieldLayout {
    std::string name;
    std::string position;
    // -1 marks a field outside a union, since real discriminants start at 0.
    int discriminant = -1;  // union members only
};

// One struct's layout in a form that both the reflection data and the compiler listing can be
// turned into. Sizes count 64-bit words and pointers, not bytes.
struct StructLayout {
    std::string name;
    uint64_t id;
    uint16_t data_words;
    uint16_t pointers;
    std::vector<FieldLayout> fields;  // in ordinal order
    std::string union_tag;            // "bits[a, b)" when the struct is a union
};

// Struct order matters: the schema file test pairs this table with the compiler's listing by
// index, while the generated code test looks structs up by name. Fields follow their ordinals, not
// their positions, so pointers and data mix. Data positions fit the word count: ruleId ends at bit
// 1152, which is 18 words of 64 bits.
const std::vector<StructLayout>& published_layout() {
    static const std::vector<StructLayout> layout = {
        {"ConnectionList", 0xa51a1893f0408a6fULL, 0, 1, {{"entries", "ptr[0]"}}, ""},
        {"ConnectionEntry", 0xfa272263cfe9de8fULL, 18, 6,
         {{"connectionId", "bits[0, 64)"},       {"snapshotId", "bits[64, 128)"},
          {"protocol", "bits[128, 136)"},        {"endpointProtocol", "bits[136, 144)"},
          {"lifecycle", "bits[144, 152)"},       {"phase", "bits[152, 160)"},
          {"errorCode", "bits[160, 192)"},       {"errorSource", "bits[192, 200)"},
          {"source", "ptr[0]"},                  {"connectorLocal", "ptr[1]"},
          {"targetSocket", "ptr[2]"},            {"targetPort", "bits[208, 224)"},
          {"targetDomain", "ptr[3]"},            {"sniffedTargetDomain", "ptr[4]"},
          {"createdAtMs", "bits[256, 320)"},     {"lastActivityAtMs", "bits[320, 384)"},
          {"lastTxAtMs", "bits[384, 448)"},      {"lastRxAtMs", "bits[448, 512)"},
          {"closedAtMs", "bits[512, 576)"},      {"connectedAtMs", "bits[576, 640)"},
          {"firstRxAtMs", "bits[640, 704)"},     {"dnsWaitUs", "bits[704, 768)"},
          {"txBytes", "bits[768, 832)"},         {"rxBytes", "bits[832, 896)"},
          {"txBps", "bits[896, 960)"},           {"rxBps", "bits[960, 1024)"},
          {"proxyId", "bits[1024, 1088)"},       {"ruleId", "bits[1088, 1152)"},
          {"errorMessage", "ptr[5]"}},
         ""},
        {"Endpoint", 0xd24b7952124cc761ULL, 1, 1, {{"ip", "ptr[0]"}, {"port", "bits[0, 16)"}}, ""},
        {"IpAddr", 0xbd1a2f58ecc0f4a9ULL, 1, 1,
         {{"unset", "void", 0}, {"v4", "bits[32, 64)", 1}, {"v6", "ptr[0]", 2}},
         "bits[0, 16)"},
        {"FakeDnsList", 0xd2a9ec870720bc80ULL, 0, 1, {{"entries", "ptr[0]"}}, ""},
        {"FakeDnsEntry", 0x91a6716805d2dc7bULL, 0, 3,
         {{"fakeIp", "ptr[0]"}, {"realIp", "ptr[1]"}, {"domain", "ptr[2]"}}, ""},
        {"TrafficStats", 0x8147cecb5b7763c2ULL, 5, 0,
         {{"activeConnections", "bits[0, 64)"}, {"txBytes", "bits[64, 128)"},
          {"rxBytes", "bits[128, 192)"}, {"txBps", "bits[192, 256)"}, {"rxBps", "bits[256, 320)"}},
         ""},
        {"UrlTestList", 0xc0312130c9cd6801ULL, 0, 1, {{"entries", "ptr[0]"}}, ""},
        {"UrlTestEntry", 0x889d5245d3f44d76ULL, 2, 1,
         {{"proxyId", "bits[0, 64)"}, {"latencyMs", "bits[64, 96)"},
          {"hasLatency", "bits[96, 97)"}, {"error", "ptr[0]"}},
         ""},
        {"SocketList", 0xcea42167653024ceULL, 0, 1, {{"entries", "ptr[0]"}}, ""},
        {"SocketEntry", 0xb18e3096fc34adf9ULL, 1, 3,
         {{"protocol", "bits[0, 8)"}, {"localAddress", "ptr[0]"},
          {"remoteAddress", "ptr[1]"}, {"state", "ptr[2]"}},
         ""},
    };
    return layout;
}

// Takes a start and a width, not an end: bits(208, 16) gives "bits[208, 224)".
std::string bits(uint64_t first, uint64_t width) {
    std::ostringstream out;
    out << "bits[" << first << ", " << first + width << ")";
    return out.str();
}

// The width in bits, which is also the unit in which the schema counts a data field's offset.
uint64_t width_of(capnp::schema::Type::Which type) {
    using W = capnp::schema::Type::Which;
    switch (type) {
        case W::BOOL: return 1;
        case W::INT8: case W::UINT8: return 8;
        case W::INT16: case W::UINT16: case W::ENUM: return 16;
        case W::INT32: case W::UINT32: case W::FLOAT32: return 32;
        case W::INT64: case W::UINT64: case W::FLOAT64: return 64;
        default: return 0;  // pointer or void
    }
}

// These types live in the pointer section, where offsets count pointers. width_of returns 0 for
// them as it does for void, so layout_of has to ask this first.
bool is_pointer(capnp::schema::Type::Which type) {
    using W = capnp::schema::Type::Which;
    return type == W::TEXT || type == W::DATA || type == W::LIST || type == W::STRUCT ||
           type == W::INTERFACE || type == W::ANY_POINTER;
}

// Builds the layout from the schema embedded in the generated code. The schema lists fields sorted
// by ordinal, which is the order of the table. Each field is read as a slot, so a struct with a
// group would need handling of its own here.
StructLayout layout_of(const std::string& name, capnp::StructSchema schema) {
    auto node = schema.getProto();
    auto body = node.getStruct();
    StructLayout layout{name, node.getId(), body.getDataWordCount(), body.getPointerCount(), {}, ""};
    // Only a struct with a union has discriminants. Their offset counts 16-bit units, so offset 0
    // becomes "bits[0, 16)".
    if (body.getDiscriminantCount() > 0) {
        layout.union_tag = bits(uint64_t{body.getDiscriminantOffset()} * 16, 16);
    }
    for (auto field : schema.getFields()) {
        auto proto = field.getProto();
        auto slot = proto.getSlot();
        auto type = slot.getType().which();
        // Stays "void" unless one of the branches below finds storage for the field.
        FieldLayout out{proto.getName(), "void"};
        if (is_pointer(type)) {
            out.position = "ptr[" + std::to_string(slot.getOffset()) + "]";
        } else if (uint64_t width = width_of(type); width > 0) {
            // Offsets are multiples of the field's own width: targetPort at offset 13 with 16 bits
            // starts at bit 208, and v4 at offset 1 with 32 bits starts at bit 32.
            out.position = bits(uint64_t{slot.getOffset()} * width, width);
        }
        // The schema marks a field outside a union with a reserved value, which must not reach the
        // comparison; -1 stays in its place.
        if (proto.getDiscriminantValue() != capnp::schema::Field::NO_DISCRIMINANT) {
            out.discriminant = proto.getDiscriminantValue();
        }
        layout.fields.push_back(out);
    }
    return layout;
}

// Compares field by field so that a failure names the struct and the field that moved.
// Discriminants are compared too, since swapping two union members can leave positions alone and
// still change the meaning of the tag.
void expect_same_layout(const StructLayout& expected, const StructLayout& actual) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.data_words, expected.data_words);
    EXPECT_EQ(actual.pointers, expected.pointers);
    EXPECT_EQ(actual.union_tag, expected.union_tag);
    // Fatal, because the loop indexes both lists by the same i. It ends only this function; the
    // caller goes on to the next struct.
    ASSERT_EQ(actual.fields.size(), expected.fields.size());
    for (size_t i = 0; i < expected.fields.size(); ++i) {
        EXPECT_EQ(actual.fields[i].name, expected.fields[i].name) << "ordinal " << i;
        EXPECT_EQ(actual.fields[i].position, expected.fields[i].position) << expected.fields[i].name;
        EXPECT_EQ(actual.fields[i].discriminant, expected.fields[i].discriminant) << expected.fields[i].name;
    }
}

// Checks the compiled-in schemas against the table, and also the scope, display name and list
// encoding, which the table does not hold.
TEST(DiagnoseSchemaLayout, GeneratedCodeHasThePublishedIdsAndPositions) {
    const std::map<std::string, capnp::StructSchema> generated = {
        {"ConnectionList", capnp::Schema::from<ConnectionList>()},
        {"ConnectionEntry", capnp::Schema::from<ConnectionEntry>()},
        {"Endpoint", capnp::Schema::from<Endpoint>()},
        {"IpAddr", capnp::Schema::from<IpAddr>()},
        {"FakeDnsList", capnp::Schema::from<FakeDnsList>()},
        {"FakeDnsEntry", capnp::Schema::from<FakeDnsEntry>()},
        {"TrafficStats", capnp::Schema::from<TrafficStats>()},
        {"UrlTestList", capnp::Schema::from<UrlTestList>()},
        {"UrlTestEntry", capnp::Schema::from<UrlTestEntry>()},
        {"SocketList", capnp::Schema::from<SocketList>()},
        {"SocketEntry", capnp::Schema::from<SocketEntry>()},
    };
    // Together with the lookup by name below, equal counts mean that neither side has a struct the
    // other lacks. A new struct needs an entry in both.
    ASSERT_EQ(generated.size(), published_layout().size());
    for (const auto& expected : published_layout()) {
        auto schema = generated.at(expected.name);
        auto node = schema.getProto();
        expect_same_layout(expected, layout_of(expected.name, schema));
        EXPECT_EQ(node.getScopeId(), kFileId) << expected.name;
        EXPECT_EQ(std::string(node.getDisplayName().cStr()), "diagnose.capnp:" + expected.name);
        // An inline-composite list stores its element size in a tag word, which lets readers
        // accept entries from writers with smaller or larger structs.
        EXPECT_EQ(node.getStruct().getPreferredListEncoding(), capnp::schema::ElementSize::INLINE_COMPOSITE)
            << expected.name;
    }
}

// Reads the compiler's "-ocapnp" listing: "struct Name @0x... {  # 8 bytes, 1 ptrs" headers,
// "union {  # tag bits [0, 16)" and "name @N :Type;  # bits[a, b)" / "# ptr[n]" member lines
// (a union member adds ", union tag = n").
std::vector<StructLayout> parse_compiler_listing(const std::string& listing) {
    // Each header line opens a new struct, and the lines after it are added to the last one
    // opened.
    std::vector<StructLayout> structs;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        char name[128] = {};
        uint64_t id = 0;
        unsigned data_bytes = 0, pointers = 0, tag_begin = 0, tag_end = 0;
        // The count is 4 only when the name, id and both sizes were read. The format starts
        // without a blank, so it matches headers at the start of a line, and %127s leaves room for
        // the terminator in name.
        if (std::sscanf(line.c_str(), "struct %127s @0x%" SCNx64 " {  # %u bytes, %u ptrs", name, &id,
                        &data_bytes, &pointers) == 4) {
            // The listing gives bytes, the table words: 144 bytes become 18.
            structs.push_back({name, id, static_cast<uint16_t>(data_bytes / 8), static_cast<uint16_t>(pointers), {}, ""});
            continue;
        }
        // Lines before the first struct, such as the file id, belong to no struct, and back() on
        // an empty vector would be undefined.
        if (structs.empty()) {
            continue;
        }
        // The leading blank in the format matches any indentation. The listing gives the end of
        // the tag, so the width is the difference.
        if (std::sscanf(line.c_str(), " union {  # tag bits [%u, %u)", &tag_begin, &tag_end) == 2) {
            structs.back().union_tag = bits(tag_begin, tag_end - tag_begin);
            continue;
        }
        auto comment = line.find(";  # ");
        // Member lines are known by the position comment after their semicolon; closing braces and
        // blank lines have none.
        if (comment == std::string::npos || std::sscanf(line.c_str(), " %127s @", name) != 1) {
            continue;
        }
        std::string position = line.substr(comment + 5);
        int discriminant = -1;
        // The tag number has to be read before the suffix is cut off. "bits[32, 64), union tag =
        // 1" gives discriminant 1 and leaves "bits[32, 64)", the form used in the table; 14 is the
        // length of the text before the number.
        if (auto tag = position.find(", union tag = "); tag != std::string::npos) {
            discriminant = std::stoi(position.substr(tag + 14));
            position.resize(tag);
        }
        // A Void member is listed as "bits[0, 0)".
        structs.back().fields.push_back({name, position == "bits[0, 0)" ? "void" : position, discriminant});
    }
    return structs;
}

// Compiles the schema file itself and checks the printed listing, so a change to the file is
// caught even if the generated code was not rebuilt from it.
TEST(DiagnoseSchemaLayout, SchemaFileCompilesToThePublishedIdsAndPositions) {
    auto compiled = testing_support::run_command({CAPNP_EXECUTABLE, "compile", "-I" CAPNP_INCLUDE_DIRECTORY,
                                          "--src-prefix=" TARVO_TEST_DATA_DIR "/schema", "-ocapnp",
                                          TARVO_TEST_DATA_DIR "/schema/diagnose.capnp"});
    // Kept apart from the exit code check: the first covers a command that could not be run, the
    // second a schema the compiler refused.
    ASSERT_TRUE(compiled.has_value()) << compiled.error().what();
    ASSERT_EQ(compiled->exit_code, 0) << compiled->output;
    EXPECT_NE(compiled->output.find("@0xb12d8a4b3c6f0e91;"), std::string::npos) << compiled->output;

    auto structs = parse_compiler_listing(compiled->output);
    // Must be fatal, since the loop uses the same index in the table and in the parsed list.
    ASSERT_EQ(structs.size(), published_layout().size()) << compiled->output;
    for (size_t i = 0; i < structs.size(); ++i) {
        expect_same_layout(published_layout()[i], structs[i]);
    }
}

}  // namespace
}  // namespace diagnose_schema
