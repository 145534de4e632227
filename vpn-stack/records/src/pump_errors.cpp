/*
 * Puts the I/O error that ends a connection into the terms of the connection table: the side to
 * blame, a numeric code and a closing phase. The conversions hold no state and do not depend on
 * one another, so they can be called in any order. A missing error stands for a normal end, and
 * one particular reset is told apart as a cancellation instead of a failure.
 */
#include "vpn_stack/records/pump_errors.hpp"

#include <cstdlib>

#include "vpn_stack/records/connection_record.hpp"

namespace vpn_stack {

using common::IoErrorKind;
using connection_table::kErrorSourceLocal;
using connection_table::kErrorSourceRemote;

ClassifiedConnectionError ClassifiedConnectionError::from_pump_error(common::IoError error,
                                                                     std::uint8_t failing_side,
                                                                     std::uint8_t direction) {
    // A failed read blames the side being read from, a failed write the side written to; a
    // cancellation is the engine's own doing.
    std::uint8_t source = kErrorSourceLocal;
    if (failing_side == kFailingSideRead) {
        source = direction == kDirectionUpload ? kErrorSourceLocal : kErrorSourceRemote;
    } else if (failing_side == kFailingSideWrite) {
        // In a download the write goes to the local side, so its failure is local while a failed
        // download read is remote. Any other side value keeps the local default.
        source = direction == kDirectionUpload ? kErrorSourceRemote : kErrorSourceLocal;
    }
    return {std::move(error), source};
}

std::uint32_t encode_io_error(const common::IoError& error) {
    // An OS code wins over the kind: a reset carrying errno 104 gives 104, while one without an OS
    // code reaches the switch and gives 4. The absolute value keeps a negated errno from wrapping
    // in the unsigned cast.
    if (const auto os = error.raw_os_error()) return static_cast<std::uint32_t>(std::abs(*os));
    switch (error.kind()) {
        case IoErrorKind::NotFound: return 1;
        case IoErrorKind::PermissionDenied: return 2;
        case IoErrorKind::ConnectionRefused: return 3;
        case IoErrorKind::ConnectionReset: return 4;
        case IoErrorKind::ConnectionAborted: return 5;
        case IoErrorKind::NotConnected: return 6;
        case IoErrorKind::AddrInUse: return 7;
        case IoErrorKind::AddrNotAvailable: return 8;
        case IoErrorKind::BrokenPipe: return 9;
        case IoErrorKind::AlreadyExists: return 10;
        case IoErrorKind::WouldBlock: return 11;
        case IoErrorKind::InvalidInput: return 12;
        case IoErrorKind::InvalidData: return 13;
        case IoErrorKind::TimedOut: return 14;
        case IoErrorKind::WriteZero: return 15;
        case IoErrorKind::Interrupted: return 16;
        case IoErrorKind::Unsupported: return 17;
        case IoErrorKind::UnexpectedEof: return 18;
        case IoErrorKind::OutOfMemory: return 19;
        default: return kUnclassifiedErrorCode;
    }
}

bool is_network_interface_cancellation(const common::IoError& error) {
    // An ordinary reset has the same kind, so the exact text decides. Rewording the message on one
    // side alone would make final_phase report these closes as failed.
    return error.kind() == IoErrorKind::ConnectionReset && error.to_string() == kNetworkInterfaceChanged;
}

std::uint64_t final_phase(const std::optional<common::IoError>& error) {
    if (!error) return connection_table::kPhaseEnded;
    return is_network_interface_cancellation(*error) ? connection_table::kPhaseCancelled
                                                     : connection_table::kPhaseFailed;
}

}  // namespace vpn_stack
