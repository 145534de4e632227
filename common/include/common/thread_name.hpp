#pragma once
// The full name of the calling thread as the process knows it (the kernel keeps only 15
// bytes), for logs and the crash record.

#include <optional>
#include <string>

namespace common {

void set_current_thread_name(std::string name);
// The name set on this thread; "main" for the process's main thread; none for an unnamed one.
std::optional<std::string> current_thread_name();

}  // namespace common
