/*
 * Keeps an optional name per thread; an unnamed thread reports "main" when its kernel thread id
 * equals the process id, otherwise nothing.
 */
#include "common/thread_name.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace common {
namespace {

thread_local std::optional<std::string> t_name;

}  // namespace

void set_current_thread_name(std::string name) { t_name = std::move(name); }

std::optional<std::string> current_thread_name() {
    if (t_name) {
        return t_name;
    }
    if (::syscall(SYS_gettid) == ::getpid()) {
        return std::string("main");
    }
    return std::nullopt;
}

}  // namespace common
