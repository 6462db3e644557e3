#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kelvora::admin {

// A password held in memory; wiped when it goes away. Never printed.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    std::string_view view() const { return text_; }

private:
    void Wipe();
    std::string text_;
};

inline constexpr std::size_t kMinPasswordBytes = 8;

// The new password. When standard input is a terminal it is typed twice at a prompt on standard error,
// without echo; otherwise it is the first line of standard input (the line break not included).
// Refuses an empty password, one shorter than 8 bytes or longer than bcrypt takes, and a NUL byte.
Result<Secret> ReadNewPassword();

}  // namespace kelvora::admin
