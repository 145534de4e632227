#include "runtime/fatal.hpp"

#include <cstdlib>

#include "common/log.hpp"

namespace runtime {

void fatal(std::string_view text) noexcept {
    LOG_ERROR("runtime", "fatal: {}", text);
    std::abort();
}

}  // namespace runtime
