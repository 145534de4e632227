#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace common {

void fatal(std::string_view target, std::string_view text) noexcept {
    LOG_ERROR(target, "fatal: {}", text);
    // Also straight to stderr: the process ends before any asynchronous sink could flush.
    std::fprintf(stderr, "%.*s fatal: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace common
