#pragma once
// Address answers of one c-ares channel, kept for their records' TTL and never longer than
// 600 s. The driver thread stores answers and the asking threads look them up, so that a
// cached name is answered without a round trip through the driver thread. The number of
// names is bounded as well, so a flood of distinct names cannot grow it without end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/message/address.hpp"

namespace dns {

class AnswerCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kMaxTtl{600};
    static constexpr std::size_t kMaxNames = 4096;

    // Names compare without regard to ASCII letter case.
    std::optional<std::vector<IpAddress>> find(std::string_view host, Clock::time_point now);
    // A TTL of 0 stores nothing. When the cache is full of live answers the new one is not kept.
    void store(std::string_view host, std::vector<IpAddress> addresses, std::uint32_t ttl_seconds,
               Clock::time_point now);
    std::size_t size() const;

private:
    struct Answer {
        std::vector<IpAddress> addresses;
        Clock::time_point expires;
    };
    static std::string key_of(std::string_view host);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Answer> answers_;
};

}  // namespace dns
