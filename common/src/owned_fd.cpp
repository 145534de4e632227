/*
 * Transfers and closes a descriptor; -1 marks an owner with none, so a moved-from object closes
 * nothing.
 */
#include "common/owned_fd.hpp"

#include <unistd.h>

namespace common {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

}  // namespace common
