// The envelope answers for frames that are no envelope.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_service/service/service.hpp"

namespace helper_service {
namespace {

// Feeds raw frames straight to answer_frame, with no socket, and compares whole reply strings, so
// member order and escaping count as well as the message. Most cases are refused in the envelope;
// the last few well-formed ones show an accepted session and the core's own errors.
TEST(HelperEnvelope, FramesThatAreNoEnvelopeGetAFailedReply) {
    struct Case {
        std::string frame;
        std::string reply;
    };
    // The id goes in as raw JSON, so "null" stands for a frame whose id could not be used. A quote
    // in the message is escaped once for the inner JSON and again for the string holding it, hence
    // \\\" in the callers.
    auto failed = [](const std::string& id, const std::string& why) {
        return R"({"id":)" + id + R"(,"json":"{\"ok\":false,\"message\":\"invalid helper frame: )" + why + R"(\"}"})";
    };
    const std::vector<Case> cases = {
        {"", failed("null", "not valid JSON")},
        {"{\"id\":1", failed("null", "not valid JSON")},
        {"{\"id\":1,\"method\":\"request\",\"json\":\"\xff\"}", failed("null", "not valid JSON")},
        {"[1]", failed("null", "not a JSON object")},
        {"{\"id\":\"1\",\"method\":\"request\"}", failed("null", R"(\\\"id\\\" must be an integer)")},
        {"{\"id\":7}", failed("7", R"(\\\"method\\\" must be a string)")},
        {"{\"id\":7,\"method\":\"shutdown\"}", failed("7", R"(unknown method \\\"shutdown\\\")")},
        {"{\"id\":7,\"method\":\"request\",\"config_dir\":5}", failed("7", R"(\\\"config_dir\\\" must be a string)")},
        {"{\"id\":7,\"method\":\"request\",\"config_dir\":\"/\",\"json\":[[1]]}",
         failed("7", R"(\\\"json\\\" must be a string)")},
        {"{\"id\":7,\"method\":\"request\",\"config_dir\":\"/\",\"json\":\"{}\\u0000\"}",
         failed("7", R"(\\\"json\\\" contains NUL)")},
        {"{\"id\":-3,\"method\":\"open_session\",\"config_dir\":\"/x\"}",
         R"({"id":-3,"json":"{\"ok\":true,\"message\":\"session open\"}"})"},
        // Absent texts reach the core as null pointers and get its own answers.
        {"{\"id\":8,\"method\":\"request\",\"json\":\"{}\"}",
         R"({"id":8,"json":"{\"ok\":false,\"message\":\"config_dir is null\"}"})"},
        {"{\"id\":9,\"method\":\"request\",\"config_dir\":\"/x\",\"json\":null}",
         R"({"id":9,"json":"{\"ok\":false,\"message\":\"request_json is null\"}"})"},
        {std::string(100000, '['), failed("null", "not valid JSON")},
        {std::string(100000, '[') + std::string(100000, ']'), failed("null", "not a JSON object")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 100));
        EXPECT_EQ(answer_frame(c.frame), c.reply);
    }
}

}  // namespace
}  // namespace helper_service
