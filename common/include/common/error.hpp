#pragma once
// Errors are values. `Error` carries a readable text for store and protocol paths;
// `IoError` carries a standard kind plus a text or an operating-system error number
// for the network paths.

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    const std::string& what() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    NetworkUnreachable,
    HostUnreachable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

// The kind that an operating-system error number maps to.
IoErrorKind io_error_kind_from_errno(int code) noexcept;

class IoError {
public:
    IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static IoError from_errno(int code) { return IoError(code); }
    static IoError last_os_error() { return IoError(errno); }

    IoErrorKind kind() const noexcept { return kind_; }
    // The operating-system error number, when the error came from one.
    std::optional<int> raw_os_error() const noexcept { return os_code_; }
    // "Connection reset by peer (os error 104)" or the error's own text.
    std::string to_string() const;

    // How one error reaches several waiters: an operating-system error keeps its number,
    // any other error becomes a new error of the same kind with the display text.
    IoError copy() const;

    bool operator==(const IoError&) const = default;

private:
    explicit IoError(int code)
        : kind_(io_error_kind_from_errno(code)), os_code_(code) {}

    IoErrorKind kind_;
    std::string text_;
    std::optional<int> os_code_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string text) {
    return std::unexpected(IoError(kind, std::move(text)));
}

inline std::unexpected<IoError> io_fail_errno(int code) {
    return std::unexpected(IoError::from_errno(code));
}

}  // namespace common
