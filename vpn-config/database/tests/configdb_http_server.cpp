/*
 * Runs a Python script as a child process on a free local port and hands out the server object
 * only after the wait for that port has succeeded.
 */
#include "configdb_http_server.hpp"

#include <chrono>

#include <fmt/format.h>

#include "testing_support/net_wait.hpp"

namespace vpn_config::testing {

common::Result<TestHttpServer> TestHttpServer::start(const std::filesystem::path& directory) {
    const std::uint16_t port = testing_support::free_tcp_port();
    auto process = testing_support::ChildProcess::start(
        {"python3", TARVO_TEST_DATA_DIR "/tests/configdb_http_server.py", std::to_string(port), directory.string()});
    if (!process) return std::unexpected(process.error());
    // The script starts up alongside the test, so returning before this wait could make the first
    // request fail.
    if (!testing_support::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(20))) {
        return common::fail(fmt::format("test http server did not listen on port {}", port));
    }
    return TestHttpServer(std::move(*process), port);
}

std::string TestHttpServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace vpn_config::testing
