#pragma once
// Immutable text shared between copies: endpoint records and connect targets are copied into
// every route decision, so a copy shares the characters instead of duplicating them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

class SharedText {
public:
    SharedText() : text_(empty_text()) {}
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    // Adopts text that is already shared; a null pointer reads as the empty text.
    explicit SharedText(std::shared_ptr<const std::string> text)
        : text_(text ? std::move(text) : empty_text()) {}

    std::string_view view() const noexcept { return *text_; }
    const std::string& str() const noexcept { return *text_; }
    operator std::string_view() const noexcept { return *text_; }
    bool empty() const noexcept { return text_->empty(); }
    std::size_t size() const noexcept { return text_->size(); }
    // Whether two values share one set of characters (a clone does).
    bool shares_with(const SharedText& other) const noexcept { return text_ == other.text_; }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.view() == b.view();
    }

private:
    static const std::shared_ptr<const std::string>& empty_text() {
        static const auto empty = std::make_shared<const std::string>();
        return empty;
    }

    std::shared_ptr<const std::string> text_;
};

}  // namespace common

template <>
struct std::hash<common::SharedText> {
    std::size_t operator()(const common::SharedText& text) const noexcept {
        return std::hash<std::string_view>{}(text.view());
    }
};

template <>
struct fmt::formatter<common::SharedText> : fmt::formatter<std::string_view> {
    auto format(const common::SharedText& text, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(text.view(), ctx);
    }
};
