/*
 * Sends helper commands and turns the replies into typed results. A request goes to the
 * configuration service first and, if that gives no reply, as JSON over the host bridge, where the
 * caller waits on a single-use channel that bridge_completion fills. The typed operations of
 * TunClient run through checked, so a refusal becomes an error before they look for their field.
 * Installing skips the local service and ends with a version handshake, with one recycle if the
 * versions differ.
 */
#include "desktop/helper_client/tun_client.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "desktop/helper_client/reply_channel.hpp"
#include "desktop/services/reply_decoding.hpp"
#include "desktop/services/request_json.hpp"
#include "desktop_config_service/handle_request.hpp"
#include "shell/host_bridge/host_bridge.h"

namespace desktop {
namespace {

// A transport error passes through unchanged, and a reply with "ok" false becomes an error with
// its message. Callers that get a value can rely on "ok" being true.
common::Result<HelperResponse> ok_or_message(common::Result<HelperResponse> reply) {
    if (!reply) return reply;
    if (!reply->ok) return common::fail(reply->message);
    return reply;
}

// The version the helper reports, when the call worked and the reply carries one; why not
// otherwise (a refused user reads there what to do).
std::optional<std::uint32_t> helper_version(const std::filesystem::path& config_dir, std::string& why_not) {
    // Goes straight to the bridge, so the answer comes from the helper and not from the
    // configuration service.
    auto reply = send_bridge_request(config_dir, HelperRequest{HelperRequest::ProtocolVersion{}});
    if (!reply) {
        why_not = reply.error().what();
        return std::nullopt;
    }
    if (!reply->ok) {
        why_not = reply->message;
        return std::nullopt;
    }
    // May be empty even though the call worked; `why_not` then keeps whatever it held before.
    return reply->protocol_version;
}

void write_stderr_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

extern "C" void bridge_completion(const char* reply_json, void* context) {
    if (context == nullptr) return;
    // Takes back the box released to the bridge, so a context may be completed only once. The
    // sender is destroyed on return, after the send, so the receiver finds the value and not a
    // dropped channel.
    std::unique_ptr<ReplySender> sender(static_cast<ReplySender*>(context));
    if (reply_json == nullptr) {
        sender->send(common::fail("host bridge returned a null response"));
    } else {
        sender->send(common::utf8_lossy(reply_json));
    }
}

common::Result<HelperResponse> decode_bridge_response(std::string_view text) {
    auto reply = decode_helper_response_text(text);
    if (!reply) return common::fail(fmt::format("failed to decode host bridge response: {}", reply.error().what()));
    return reply;
}

common::Result<HelperResponse> send_bridge_request(const std::filesystem::path& config_dir,
                                                   const HelperRequest& request) {
    std::string dir = common::utf8_lossy(config_dir.native());
    // The bridge takes a C string, which would end at the first NUL and name another directory.
    if (dir.find('\0') != std::string::npos) return common::fail("host bridge config dir contains NUL");
    std::string json = encode_request(request);
    auto [sender, receiver] = make_reply_channel();
    // Ownership of the sender passes to the bridge, and only the callback frees it. The wait below
    // has no time-out, so the bridge must complete every request. `dir` and `json` live until the
    // reply is in.
    host_bridge_request(dir.c_str(), json.c_str(), sender.release(), bridge_completion);
    auto text = recv_pumping_run_loop(receiver);
    if (!text) return std::unexpected(text.error());
    return decode_bridge_response(*text);
}

common::Result<HelperResponse> dispatch_request(const std::filesystem::path& config_dir, const HelperRequest& request) {
    // An empty result means the service doesn't answer this command. Its error replies are
    // returned as they are and don't fall through to the bridge.
    if (auto local = desktop_config_service::handle_request(config_dir, request)) return std::move(*local);
    return send_bridge_request(config_dir, request);
}

common::Result<HelperResponse> request_checked(const std::filesystem::path& config_dir, const HelperRequest& request) {
    return ok_or_message(dispatch_request(config_dir, request));
}

common::Result<HelperResponse> ui_request_checked(const std::shared_ptr<TunClient>& client,
                                                  const HelperRequest& request) {
    return ok_or_message(client->request(request));
}

common::Result<HelperResponse> TunHelperClient::request(const HelperRequest& request) {
    return dispatch_request(config_dir_, request);
}

common::Result<void> TunHelperClient::install_helper() {
    auto [sender, receiver] = make_reply_channel();
    host_bridge_install(sender.release(), bridge_completion);
    auto text = recv_pumping_run_loop(receiver);
    if (!text) return std::unexpected(text.error());
    auto installed = decode_bridge_response(*text);
    if (!installed) return std::unexpected(installed.error());
    if (!installed->ok) return common::fail(installed->message);

    std::string why_not;
    auto version = helper_version(config_dir_, why_not);
    // An empty optional never equals the version, so a helper that failed to answer is recycled
    // just like one with another version.
    if (version == kAppProtocolVersion) return {};
    write_stderr_line(fmt::format("[helper-update] protocol mismatch (helper={}, app={}); recycling",
                                  version ? fmt::format("Some({})", *version) : std::string("None"),
                                  kAppProtocolVersion));
    host_bridge_recycle();
    // With the default timing this is 25 pauses of 100 ms, so 2.5 seconds plus the time of the
    // calls.
    for (int attempt = 1; attempt <= timing_.attempts; ++attempt) {
        std::this_thread::sleep_for(timing_.pause);
        if (helper_version(config_dir_, why_not) == kAppProtocolVersion) {
            // Counts only the pauses: success on the third attempt reports 300 ms with the default
            // timing.
            write_stderr_line(fmt::format("[helper-update] new helper online after {} ms",
                                          attempt * timing_.pause.count()));
            return {};
        }
    }
    // A helper that never speaks our version can't serve "connect": report it.
    std::string failure = fmt::format("helper did not return IPC version {} after recycle", kAppProtocolVersion);
    // The last reason recorded, if there was one, is added so that the user sees it in the error.
    if (!why_not.empty()) failure += ": " + why_not;
    write_stderr_line("[helper-update] " + failure);
    return common::fail(failure);
}

common::Result<HelperResponse> TunClient::checked(HelperRequest request) {
    // `this->` is needed because the parameter hides the method of the same name. The call is
    // virtual, so the check applies to whatever client implements it.
    return ok_or_message(this->request(request));
}

common::Result<void> TunClient::start_helper() {
    // Success means that a ping was answered with "ok"; the rest of the reply is dropped.
    auto reply = checked(HelperRequest{HelperRequest::Ping{}});
    if (!reply) return std::unexpected(reply.error());
    return {};
}

namespace {
common::Result<HelperStatus> status_of(common::Result<HelperResponse> reply) {
    if (!reply) return std::unexpected(reply.error());
    // A reply can be "ok" and still lack the status, which is an error of its own.
    if (!reply->status) return common::fail("helper did not return TUN status");
    return std::move(*reply->status);
}

// The member pointer picks which optional field to take, so the three byte-carrying operations
// share one check and differ only in the field and the error text.
common::Result<MessageBytes> bytes_of(common::Result<HelperResponse> reply,
                                      std::optional<MessageBytes> HelperResponse::*field, const char* missing) {
    if (!reply) return std::unexpected(reply.error());
    if (!((*reply).*field)) return common::fail(missing);
    return std::move(*((*reply).*field));
}
}  // namespace

common::Result<HelperStatus> TunClient::start_tun() { return status_of(checked(HelperRequest{HelperRequest::StartTun{}})); }
common::Result<HelperStatus> TunClient::stop_tun() { return status_of(checked(HelperRequest{HelperRequest::StopTun{}})); }
common::Result<HelperStatus> TunClient::status() { return status_of(checked(HelperRequest{HelperRequest::Status{}})); }

common::Result<void> TunClient::reload_config() {
    auto reply = checked(HelperRequest{HelperRequest::ReloadConfig{}});
    if (!reply) return std::unexpected(reply.error());
    return {};
}

common::Result<MessageBytes> TunClient::traffic_stats() {
    return bytes_of(checked(HelperRequest{HelperRequest::TrafficStats{}}), &HelperResponse::traffic_stats,
                    "helper did not return traffic stats");
}

common::Result<MessageBytes> TunClient::connections() {
    return bytes_of(checked(HelperRequest{HelperRequest::Connections{}}), &HelperResponse::connections,
                    "helper did not return connections");
}

common::Result<std::uint64_t> TunClient::fake_dns_count() {
    auto reply = checked(HelperRequest{HelperRequest::FakeDnsCount{}});
    if (!reply) return std::unexpected(reply.error());
    // Tests whether the count is present, not its value, so a count of 0 is a valid result.
    if (!reply->fake_dns_count) return common::fail("helper did not return Fake DNS count");
    return *reply->fake_dns_count;
}

common::Result<MessageBytes> TunClient::fake_dns() {
    return bytes_of(checked(HelperRequest{HelperRequest::FakeDns{}}), &HelperResponse::fake_dns,
                    "helper did not return Fake DNS entries");
}

common::Result<std::vector<std::string>> TunClient::dns_servers() {
    auto reply = checked(HelperRequest{HelperRequest::DnsServers{}});
    if (!reply) return std::unexpected(reply.error());
    return reply->dns_servers.value_or(std::vector<std::string>{});
}

}  // namespace desktop
