#pragma once
// Reading what the test client printed.

#include <string>
#include <vector>

namespace helper_service {

// The rest of each line of `output` that starts with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& output, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return out;
}

}  // namespace helper_service
