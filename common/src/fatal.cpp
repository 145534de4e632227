#include "common/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"

namespace common {
namespace {

std::atomic<FatalHook> g_hook{nullptr};

}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

FatalHook fatal_hook() noexcept { return g_hook.load(std::memory_order_acquire); }

void fatal(std::string_view target, std::string_view text, std::source_location location) noexcept {
    LOG_ERROR(target, "fatal: {}", text);
    if (const FatalHook hook = fatal_hook()) {
        hook(text, &location);
    }
    // Also straight to stderr: the process ends before any asynchronous sink could flush.
    std::fprintf(stderr, "%.*s fatal: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace common
