#pragma once
// Socket addresses in the kernel's own forms, from their text, for connect-target tests.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace runtime::testing {

inline sockaddr_in kernel_v4(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

inline sockaddr_in6 kernel_v6(const char* text, std::uint16_t port, std::uint32_t flow = 0, std::uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_flowinfo = htonl(flow);
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

}  // namespace runtime::testing
