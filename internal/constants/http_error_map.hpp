#pragma once

#include <optional>
#include <string_view>

namespace kelvora {

inline constexpr std::string_view kCodeUnexpected = "900";
inline constexpr std::string_view kCodeInvalidRequest = "303";
inline constexpr std::string_view kCodeInvalidField = "310";

// HTTP status of an error code of the service; nullopt for a code outside the table.
constexpr std::optional<int> HttpErrorMap(std::string_view code) {
    if (code == "900") return 500;
    if (code == "303" || code == "310" || code == "304" || code == "305") return 400;
    if (code == "404") return 404;
    return std::nullopt;
}

}  // namespace kelvora
