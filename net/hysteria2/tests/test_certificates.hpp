#pragma once
// A certificate authority and a server certificate for "hysteria.test" and 127.0.0.1, made
// with openssl in a temporary directory.

#include <filesystem>
#include <memory>
#include <string>

#include "testing_support/temp_dir.hpp"

namespace net::hysteria2::testing {

struct TestCertificates {
    std::unique_ptr<testing_support::TempDir> dir;
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    // As openssl prints it: upper-case hex pairs joined by colons.
    std::string fingerprint_sha256;
    std::string error;

    static TestCertificates make();
};

}  // namespace net::hysteria2::testing
