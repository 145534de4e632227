#pragma once
// How the end of a relayed connection is written into its record: the merged pump error
// becomes an error code, an error source (which side failed) and a final phase.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace vpn_stack {

// Where a direction ended.
inline constexpr std::uint8_t kFailingSideRead = 0;
inline constexpr std::uint8_t kFailingSideWrite = 1;
inline constexpr std::uint8_t kFailingSideCancelled = 2;

// Direction 0 carries the client's bytes upstream, direction 1 the server's bytes back.
inline constexpr std::uint8_t kDirectionUpload = 0;
inline constexpr std::uint8_t kDirectionDownload = 1;

// Text of the error a worker publishes when the network changes or the device sleeps.
inline constexpr std::string_view kNetworkInterfaceChanged = "network interface changed";

// Error code of a kind without a fixed code.
inline constexpr std::uint32_t kUnclassifiedErrorCode = 0xFFFFFFFFu;

struct ClassifiedConnectionError {
    common::IoError error;
    std::uint8_t source;  // 1 local (client side or engine), 2 remote (server side)

    static ClassifiedConnectionError from_pump_error(common::IoError error, std::uint8_t failing_side,
                                                     std::uint8_t direction);
};

// The operating-system error number when there is one, else a fixed code per kind.
std::uint32_t encode_io_error(const common::IoError& error);

// True only for the engine's own network-change cancellation.
bool is_network_interface_cancellation(const common::IoError& error);

// 5 ended normally, 7 cancelled by a network change, 6 failed.
std::uint64_t final_phase(const std::optional<common::IoError>& error);

}  // namespace vpn_stack
