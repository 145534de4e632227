/*
 * Runs the openssl command line tool to make a CA, a server key and a server certificate signed by
 * that CA, then reads the certificate's SHA-256 fingerprint from the tool's output. The commands
 * pass their results on as files in one temporary directory. A command that fails leaves its
 * message in the error field of the returned value, and the steps after it are skipped.
 */
#include "test_certificates.hpp"

#include <fstream>
#include <vector>

#include "testing_support/process.hpp"

namespace net::hysteria2::testing {
namespace {

// Reads argv[1] for the failure message, so argv needs a program and at least one argument. The
// output is stored only after exit code 0.
bool run(const std::vector<std::string>& argv, std::string& error, std::string* output = nullptr) {
    auto result = testing_support::run_command(argv);
    if (!result) {
        error = "cannot run " + argv.front();
        return false;
    }
    if (result->exit_code != 0) {
        error = argv.front() + " " + argv[1] + " failed: " + result->output;
        return false;
    }
    if (output) *output = result->output;
    return true;
}

}  // namespace

TestCertificates TestCertificates::make() {
    TestCertificates out;
    out.dir = std::make_unique<testing_support::TempDir>();
    const auto& d = out.dir->path();
    out.ca_file = d / "ca.pem";
    out.cert_file = d / "server.pem";
    out.key_file = d / "server.key";
    const std::string ca_key = (d / "ca.key").string();
    const std::string csr = (d / "server.csr").string();
    const std::string ext = (d / "server.ext").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it through -extfile.
    std::ofstream(ext) << "subjectAltName=DNS:hysteria.test,IP:127.0.0.1\n"
                          "basicConstraints=CA:FALSE\n"
                          "keyUsage=digitalSignature\n"
                          "extendedKeyUsage=serverAuth\n";
    std::string fingerprint;
    // The order matters: signing needs the CA pair and the request, and && stops at the first
    // failure so that its message is not overwritten.
    const bool ok =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key, "-out", out.ca_file.string(), "-days", "2", "-subj", "/CN=Hysteria2 Test CA"},
            out.error) &&
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             out.key_file.string(), "-out", csr, "-subj", "/CN=hysteria.test"},
            out.error) &&
        run({"openssl", "x509", "-req", "-in", csr, "-CA", out.ca_file.string(), "-CAkey", ca_key,
             "-CAcreateserial", "-out", out.cert_file.string(), "-days", "2", "-extfile", ext},
            out.error) &&
        run({"openssl", "x509", "-in", out.cert_file.string(), "-noout", "-fingerprint", "-sha256"}, out.error,
            &fingerprint);
    if (!ok) return out;
    // "sha256 Fingerprint=AB:CD:..."
    auto eq = fingerprint.find('=');
    if (eq == std::string::npos) {
        out.error = "unexpected fingerprint output: " + fingerprint;
        return out;
    }
    out.fingerprint_sha256 = fingerprint.substr(eq + 1);
    // The tool ends its line with a newline, which is not part of the fingerprint.
    while (!out.fingerprint_sha256.empty() &&
           (out.fingerprint_sha256.back() == '\n' || out.fingerprint_sha256.back() == '\r')) {
        out.fingerprint_sha256.pop_back();
    }
    return out;
}

}  // namespace net::hysteria2::testing
