/*
 * Keeps the addresses of host names until their time to live runs out, behind one mutex so that
 * asking threads and the c-ares thread can share them. Reads and writes go through the same
 * lower-cased key. An expired entry is dropped when a lookup meets it or when a new name finds the
 * table full.
 */
#include "dns/resolver/answer_cache.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace dns {

std::string AnswerCache::key_of(std::string_view host) {
    std::string key;
    key.reserve(host.size());
    std::transform(host.begin(), host.end(), std::back_inserter(key),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

std::optional<std::vector<IpAddress>> AnswerCache::find(std::string_view host, Clock::time_point now) {
    const std::string key = key_of(host);
    std::lock_guard lock(mutex_);
    auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    if (it->second.expires <= now) {
        answers_.erase(it);
        return std::nullopt;
    }
    return it->second.addresses;
}

void AnswerCache::store(std::string_view host, std::vector<IpAddress> addresses, std::uint32_t ttl_seconds,
                        Clock::time_point now) {
    if (ttl_seconds == 0 || addresses.empty()) return;
    const auto ttl = std::min<std::chrono::seconds>(std::chrono::seconds(ttl_seconds), kMaxTtl);
    std::string key = key_of(host);
    std::lock_guard lock(mutex_);
    // A name already present may be replaced even when the table is full; a new one first sweeps
    // out expired entries and is not stored if that frees no room.
    if (answers_.size() >= kMaxNames && !answers_.contains(key)) {
        std::erase_if(answers_, [now](const auto& item) { return item.second.expires <= now; });
        if (answers_.size() >= kMaxNames) return;
    }
    answers_[std::move(key)] = Answer{std::move(addresses), now + ttl};
}

std::size_t AnswerCache::size() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

}  // namespace dns
