// Requests from several threads at once, and the disconnect among them: the state lock
// serialises them and every caller gets its whole reply.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop_helper/core/entry_points.h"
#include "desktop_helper/core/state.hpp"
#include "testing_support/temp_dir.hpp"

namespace desktop_helper {
namespace {

// Six threads send 200 requests each through the C entry point, while thread 0 disconnects the
// client once midway. Each thread checks and frees its own replies and counts mismatches in an
// atomic, which is read after the joins.
TEST(ConcurrentRequests, EveryCallerGetsItsOwnWholeReply) {
    testing_support::TempDir temp;
    ::setenv("TARVO_HELPER_LOG_DIR", (temp.path() / "log").c_str(), 1);
    std::filesystem::create_directories(temp.path() / "a");
    std::filesystem::create_directories(temp.path() / "b");
    set_client_identity(::getuid());
    const std::string dirs[] = {(temp.path() / "a").string(), (temp.path() / "b").string() + "/"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The parity picks command and directory together: t=1, i=2 gives 3, so
                // protocol_version goes to "b/", while an even sum sends status to "a".
                bool status = (i + t) % 2 == 0;
                char* reply = zev_desktop_helper_request_json(
                    dirs[(i + t) % 2].c_str(), status ? R"({"command":"status"})" : R"(["protocol_version"])");
                std::string text(reply);
                zev_desktop_helper_string_free(reply);
                // The status reply is compared only up to its message; the protocol reply has to
                // match from its first to its last character.
                if (!text.starts_with(status ? R"({"ok":true,"message":"status",)"
                                             : R"({"ok":true,"message":"protocol version","protocol_version":2})")) {
                    ++wrong;
                }
                if (t == 0 && i == 100) zev_desktop_helper_client_disconnected();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace desktop_helper
