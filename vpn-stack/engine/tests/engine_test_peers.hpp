#pragma once
// Real peers of the engine tests, all stopped with their owner: an HTTP origin, dnsmasq with
// fixed answers, ss-server (directly and behind obfs-server) and a trojan server with a
// certificate from a test CA. By default on loopback (the origin also on 127.0.0.2); the TUN
// tests place them in a server namespace on its address.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing_support/netns.hpp"
#include "testing_support/process.hpp"
#include "testing_support/temp_dir.hpp"

namespace vpn_stack::engine_test {

inline constexpr const char* kSsPassword = "ss-test-password";
inline constexpr const char* kTrojanPassword = "trojan-test-password";
inline constexpr const char* kTrojanServerName = "trojan.test";

// Where the peers run: the namespace (none: the test's own) and the address they listen on,
// which is also what dnsmasq answers for the origin's names.
struct PeerPlace {
    const testing_support::NetNamespace* netns = nullptr;
    std::string host = "127.0.0.1";
};

class EnginePeers {
public:
    // Starts every peer and waits for its port; a peer that does not come up fails the test.
    explicit EnginePeers(PeerPlace place = {});

    const std::string& host() const noexcept { return place_.host; }

    std::uint16_t origin_port = 0;
    std::uint16_t dns_port = 0;
    std::uint16_t ss_port = 0;
    std::uint16_t obfs_port = 0;
    std::uint16_t trojan_port = 0;
    // The test CA that signed the trojan server's certificate.
    std::filesystem::path ca_file;

    // Share links of the three proxies as the store imports them.
    std::string ss_link() const;
    std::string obfs_link() const;
    std::string trojan_link() const;

private:
    void start();

    PeerPlace place_;
    testing_support::TempDir dir_;
    std::vector<testing_support::ChildProcess> processes_;
};

// Names dnsmasq answers with the peers' address (subdomains included).
inline const std::vector<std::string> kOriginDomains = {"direct.test", "ss.test", "obfs.test", "keyword.test",
                                                        "via-trojan.test"};

// The origin script in the source tree.
std::string origin_script();

struct CurlOptions {
    // CONNECT tunnel (-p) instead of an absolute-form request.
    bool tunnel = false;
    std::optional<std::int64_t> proxy_id;
    std::optional<std::filesystem::path> output;
};

// curl through the local proxy; output is the body (or curl's error text).
testing_support::CommandResult curl_through_proxy(std::uint16_t proxy_port, const std::string& url,
                                                  const CurlOptions& options = {});
// The same as an argument vector, for a curl that runs in the background.
std::vector<std::string> curl_argv(std::uint16_t proxy_port, const std::string& url, const CurlOptions& options);

}  // namespace vpn_stack::engine_test
