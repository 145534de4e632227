#pragma once
// A local HTTP server for the download and import tests (tests/configdb_http_server.py),
// started on 127.0.0.1 and stopped when the object goes away.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "testing_support/process.hpp"

namespace vpn_config::testing {

class TestHttpServer {
public:
    // Serves /files/NAME from `directory` plus the fixed paths the script documents.
    static common::Result<TestHttpServer> start(const std::filesystem::path& directory);

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;
    std::uint16_t port() const noexcept { return port_; }

private:
    TestHttpServer(testing_support::ChildProcess process, std::uint16_t port)
        : process_(std::move(process)), port_(port) {}

    testing_support::ChildProcess process_;
    std::uint16_t port_;
};

}  // namespace vpn_config::testing
