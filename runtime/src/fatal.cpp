#include "runtime/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace runtime {

void fatal(std::string_view text) noexcept {
    LOG_ERROR("runtime", "fatal: {}", text);
    // Also straight to stderr: the process ends before any asynchronous sink could flush.
    std::fprintf(stderr, "runtime fatal: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace runtime
