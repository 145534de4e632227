/*
 * Gives I/O errors their kind, their text and a way to be handed on. An error made from an
 * operating-system number gets its kind from the errno table here and its text only when asked,
 * while other errors carry both from the start. `copy` follows the same split, so the duplicate
 * compares equal to its source.
 */
#include "common/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace common {

// The switch has no default, so a compiler can warn when a new kind lacks a name. The return after
// it serves values outside the enumeration.
std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::NetworkDown: return "NetworkDown";
        case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
        case IoErrorKind::HostUnreachable: return "HostUnreachable";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
    }
    return "Other";
}

// Several numbers may share a kind, so the number can't be recovered from it; `IoError` therefore
// keeps both. Kinds such as `WriteZero`, `InvalidData` and `UnexpectedEof` have no number here and
// arise only where code names them.
IoErrorKind io_error_kind_from_errno(int code) noexcept {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would be a
        // duplicate and not compile.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

std::string IoError::to_string() const {
    // Errors built from a number leave `text_` empty, so the number must be checked first. ENOENT,
    // number 2, reads "No such file or directory (os error 2)".
    if (os_code_) {
        return fmt::format("{} (os error {})", std::strerror(*os_code_), *os_code_);
    }
    return text_;
}

IoError IoError::copy() const {
    if (os_code_) {
        // Rebuilding from the number derives the same kind again and keeps `raw_os_error`
        // available to the receiver.
        return IoError(*os_code_);
    }
    return IoError(kind_, to_string());
}

}  // namespace common
