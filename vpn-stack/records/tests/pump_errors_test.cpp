/*
 * Checks, table by table, how an I/O error turns into the values stored in a connection record. An
 * error is reduced to a numeric code, the side and direction of the failure decide whether it is
 * local or remote, and the optional error decides the final phase. The three mappings are pure
 * functions of their arguments, so the tests need no sockets and no runtime. The expected numbers
 * are written out, which makes a change in the stored values fail here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vpn_stack/records/connection_record.hpp"
#include "vpn_stack/records/pump_errors.hpp"

namespace vpn_stack {
namespace {

using common::IoError;
using common::IoErrorKind;

// An error that carries an OS number is encoded as that number, with the sign dropped: -ECONNRESET
// also gives 104. Without a number the kind decides, giving 1 to 19, and kinds outside that list
// share 0xFFFFFFFF. The texts do not affect the code.
TEST(PumpErrorsTest, ErrorCodes) {
    struct Case {
        IoError error;
        std::uint32_t code;
    };
    const Case cases[] = {
        {IoError::from_errno(ECONNRESET), 104},
        {IoError::from_errno(ECONNREFUSED), 111},
        {IoError::from_errno(ETIMEDOUT), 110},
        {IoError::from_errno(-ECONNRESET), 104},
        {IoError::from_errno(EHOSTUNREACH), 113},  // a number wins over the kind
        {IoError(IoErrorKind::NotFound, "no such host"), 1},
        {IoError(IoErrorKind::PermissionDenied, "x"), 2},
        {IoError(IoErrorKind::ConnectionRefused, "x"), 3},
        {IoError(IoErrorKind::ConnectionReset, "bidirectional pump cancelled"), 4},
        {IoError(IoErrorKind::ConnectionAborted, "x"), 5},
        {IoError(IoErrorKind::NotConnected, "x"), 6},
        {IoError(IoErrorKind::AddrInUse, "x"), 7},
        {IoError(IoErrorKind::AddrNotAvailable, "x"), 8},
        {IoError(IoErrorKind::BrokenPipe, "x"), 9},
        {IoError(IoErrorKind::AlreadyExists, "x"), 10},
        {IoError(IoErrorKind::WouldBlock, "x"), 11},
        {IoError(IoErrorKind::InvalidInput, "forced proxy not found"), 12},
        {IoError(IoErrorKind::InvalidData, "tls handshake failed"), 13},
        {IoError(IoErrorKind::TimedOut, "tcp connect to a:1 timed out after 5s"), 14},
        {IoError(IoErrorKind::WriteZero, "x"), 15},
        {IoError(IoErrorKind::Interrupted, "x"), 16},
        {IoError(IoErrorKind::Unsupported, "x"), 17},
        {IoError(IoErrorKind::UnexpectedEof, "x"), 18},
        {IoError(IoErrorKind::OutOfMemory, "x"), 19},
        {IoError(IoErrorKind::Other, "x"), 0xFFFFFFFFu},
        {IoError(IoErrorKind::HostUnreachable, "x"), 0xFFFFFFFFu},
        {IoError(IoErrorKind::NetworkUnreachable, "x"), 0xFFFFFFFFu},
        {IoError(IoErrorKind::NetworkDown, "x"), 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_io_error(c.error), c.code) << c.error.to_string();
    }
}

// Local means the client's side. Upload reads from the client and download writes to it, so those
// two failures are local; the other read and write touch the server and are remote. A cancelled
// pump is local in both directions.
TEST(PumpErrorsTest, ErrorSourceBySideAndDirection) {
    struct Case {
        std::uint8_t side, direction, source;
    };
    const Case cases[] = {
        {kFailingSideRead, kDirectionUpload, connection_table::kErrorSourceLocal},
        {kFailingSideRead, kDirectionDownload, connection_table::kErrorSourceRemote},
        {kFailingSideWrite, kDirectionUpload, connection_table::kErrorSourceRemote},
        {kFailingSideWrite, kDirectionDownload, connection_table::kErrorSourceLocal},
        {kFailingSideCancelled, kDirectionUpload, connection_table::kErrorSourceLocal},
        {kFailingSideCancelled, kDirectionDownload, connection_table::kErrorSourceLocal},
    };
    for (const Case& c : cases) {
        const auto classified =
            ClassifiedConnectionError::from_pump_error(IoError::from_errno(ECONNRESET), c.side, c.direction);
        EXPECT_EQ(classified.source, c.source) << int(c.side) << "/" << int(c.direction);
        // Classification adds the source and must hand the error on unchanged.
        EXPECT_EQ(classified.error, IoError::from_errno(ECONNRESET));
    }
}

// Kind and text must both match for the cancelled phase: the right text with kind Other fails, and
// so does kind ConnectionReset with another text. No error at all gives the ended phase.
TEST(PumpErrorsTest, OnlyTheNetworkChangeCancelsAConnection) {
    struct Case {
        std::optional<IoError> error;
        bool network_change;
        std::uint64_t phase;
    };
    const Case cases[] = {
        {std::nullopt, false, connection_table::kPhaseEnded},
        {IoError(IoErrorKind::ConnectionReset, "network interface changed"), true,
         connection_table::kPhaseCancelled},
        {IoError(IoErrorKind::ConnectionReset, "bidirectional pump cancelled"), false,
         connection_table::kPhaseFailed},
        {IoError(IoErrorKind::Other, "network interface changed"), false, connection_table::kPhaseFailed},
        {IoError::from_errno(ECONNRESET), false, connection_table::kPhaseFailed},
    };
    for (const Case& c : cases) {
        // The check takes an error rather than an optional, so the row without one is tested
        // through final_phase alone.
        if (c.error) {
            EXPECT_EQ(is_network_interface_cancellation(*c.error), c.network_change);
        }
        EXPECT_EQ(final_phase(c.error), c.phase);
    }
}

}  // namespace
}  // namespace vpn_stack
