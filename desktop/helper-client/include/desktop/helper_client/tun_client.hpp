#pragma once
// Every command of the desktop core goes through `TunClient`. `TunHelperClient` offers each
// request to the configuration service in process first; only the commands it does not
// answer are written as JSON and carried by the host bridge to the privileged helper.
// Errors are plain texts; a reply with "ok" false becomes the error of its "message" in the
// checked operations.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "desktop_helper_ipc/request.hpp"
#include "desktop_helper_ipc/response.hpp"

namespace desktop {

using desktop_helper_ipc::HelperRequest;
using desktop_helper_ipc::HelperResponse;
using desktop_helper_ipc::HelperStatus;
using desktop_helper_ipc::MessageBytes;

// The helper protocol version this application speaks.
inline constexpr std::uint32_t kAppProtocolVersion = 2;

class TunClient {
public:
    virtual ~TunClient() = default;

    // The reply as it came, "ok" true or false; errors are transport errors only.
    virtual common::Result<HelperResponse> request(const HelperRequest& request) = 0;
    // Install through the bridge, then the protocol-version handshake.
    virtual common::Result<void> install_helper() = 0;

    common::Result<void> start_helper();
    common::Result<HelperStatus> start_tun();
    common::Result<HelperStatus> stop_tun();
    common::Result<HelperStatus> status();
    common::Result<void> reload_config();
    common::Result<MessageBytes> traffic_stats();
    common::Result<MessageBytes> connections();
    common::Result<std::uint64_t> fake_dns_count();
    common::Result<MessageBytes> fake_dns();
    // An absent list is an empty list.
    common::Result<std::vector<std::string>> dns_servers();

private:
    common::Result<HelperResponse> checked(HelperRequest request);
};

// Retry schedule of the handshake after a recycle (tests shorten nothing else).
struct HandshakeTiming {
    int attempts = 25;
    std::chrono::milliseconds pause{100};
};

class TunHelperClient final : public TunClient {
public:
    explicit TunHelperClient(std::filesystem::path config_dir, HandshakeTiming timing = {})
        : config_dir_(std::move(config_dir)), timing_(timing) {}

    common::Result<HelperResponse> request(const HelperRequest& request) override;
    common::Result<void> install_helper() override;

    const std::filesystem::path& config_dir() const { return config_dir_; }

private:
    std::filesystem::path config_dir_;
    HandshakeTiming timing_;
};

// Local first: the configuration service's reply, else `send_bridge_request`.
common::Result<HelperResponse> dispatch_request(const std::filesystem::path& config_dir, const HelperRequest& request);

// Through the host bridge only, never the configuration service.
common::Result<HelperResponse> send_bridge_request(const std::filesystem::path& config_dir,
                                                   const HelperRequest& request);

// `dispatch_request`, with an "ok" false reply turned into the error of its message.
common::Result<HelperResponse> request_checked(const std::filesystem::path& config_dir, const HelperRequest& request);

// The same check around a client's `request` (the user interface's tasks).
common::Result<HelperResponse> ui_request_checked(const std::shared_ptr<TunClient>& client,
                                                  const HelperRequest& request);

// The reply text read as a reply: "failed to decode host bridge response: ...".
common::Result<HelperResponse> decode_bridge_response(std::string_view text);

// The callback handed to the bridge; `context` is the boxed sending end of a reply channel.
extern "C" void bridge_completion(const char* reply_json, void* context);

}  // namespace desktop
