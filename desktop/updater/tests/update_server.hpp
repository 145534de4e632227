#pragma once
// The local HTTPS server the update tests point the updater at: a test CA and a certificate
// for 127.0.0.1 made in a folder of the test's, and update_server.py serving that folder's
// "www" on a free loopback port (see the script for the .status, .location and .slow files).

#include <sstream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "testing_support/net_wait.hpp"
#include "testing_support/process.hpp"

namespace desktop::update_test {

class UpdateServer {
public:
    // The first program the server needs that this machine lacks.
    static std::optional<std::string> missing_program() {
        for (const char* program : {"python3", "openssl"}) {
            if (!testing_support::have_program(program)) return program;
        }
        return std::nullopt;
    }

    // Certificates in `dir`, files served from `dir`/www.
    static common::Result<std::unique_ptr<UpdateServer>> start(const std::filesystem::path& dir) {
        std::unique_ptr<UpdateServer> server(new UpdateServer(dir));
        std::filesystem::create_directories(server->www_);
        if (auto made = server->make_certificates(); !made) return std::unexpected(made.error());
        server->port_ = testing_support::free_tcp_port();
        auto child = testing_support::start_listening(
            {"python3", std::string(TARVO_SOURCE_DIR) + "/desktop/updater/tests/update_server.py",
             std::to_string(server->port_), (dir / "server.pem").string(), (dir / "server.key").string(),
             server->www_.string()},
            server->port_);
        if (!child) return std::unexpected(child.error());
        server->child_.emplace(std::move(*child));
        return server;
    }

    // The CA that signed the server's certificate.
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    const std::filesystem::path& www() const { return www_; }
    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}/{}", port_, path); }

    // `body` at `path`, answered with `status` when given.
    void serve(std::string_view path, std::string_view body, std::optional<int> status = std::nullopt) const {
        std::ofstream(www_ / path, std::ios::binary) << body;
        if (status) std::ofstream(www_ / (std::string(path) + ".status")) << *status;
    }

    // "path<TAB>user agent" of every request so far.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(www_ / "requests.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    explicit UpdateServer(std::filesystem::path dir) : dir_(std::move(dir)), www_(dir_ / "www") {}

    common::Result<void> make_certificates() const {
        const std::filesystem::path& d = dir_;
        std::ofstream(d / "server.ext")
            << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=Tarvo Update Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d / "server.key", "-out", d / "server.csr", "-subj", "/CN=127.0.0.1"},
            {"openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
             "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "server.ext"},
        };
        for (const auto& step : steps) {
            auto ran = testing_support::run_command(step);
            if (!ran) return std::unexpected(ran.error());
            if (ran->exit_code != 0) return common::fail(fmt::format("{}: {}", step[1], ran->output));
        }
        return {};
    }

    std::filesystem::path dir_;
    std::filesystem::path www_;
    std::uint16_t port_ = 0;
    std::optional<testing_support::ChildProcess> child_;
};

}  // namespace desktop::update_test
