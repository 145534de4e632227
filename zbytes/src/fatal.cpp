#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace zbytes::detail {

void fatal(std::string_view text) {
    LOG_ERROR("zbytes", "fatal: {}", text);
    // Also straight to stderr: the process ends before any asynchronous sink could flush.
    std::fprintf(stderr, "zbytes fatal: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace zbytes::detail
