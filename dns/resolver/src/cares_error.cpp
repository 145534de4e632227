/*
 * Turns a c-ares status into an I/O error: no data, not found, refused and timed out get a
 * matching kind, the rest become Other, and the message keeps the status number so that those can
 * still be told apart.
 */
#include "dns/resolver/cares_error.hpp"

#include <ares.h>

#include <fmt/format.h>

namespace dns {

common::IoError cares_error_to_io(int status) {
    using common::IoErrorKind;
    IoErrorKind kind = IoErrorKind::Other;
    switch (status) {
        case ARES_ENODATA:
        case ARES_ENOTFOUND: kind = IoErrorKind::NotFound; break;
        case ARES_ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
        case ARES_ETIMEOUT: kind = IoErrorKind::TimedOut; break;
        default: break;
    }
    const char* text = ares_strerror(status);
    std::string description = text != nullptr ? std::string(text) : fmt::format("unknown c-ares error ({})", status);
    return common::IoError(kind, fmt::format("c-ares status {}: {}", status, description));
}

}  // namespace dns
