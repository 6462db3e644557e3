#pragma once

#include <optional>
#include <string_view>

#include "internal/util/error.hpp"

namespace kelvora {

// HTTP status of an error code of the service; nullopt for a code outside the table.
constexpr std::optional<int> HttpErrorMap(std::string_view code) {
    if (code == kCodeUnexpected) return 500;
    if (code == kCodeInvalidRequest || code == kCodeInvalidField || code == "304" || code == "305") return 400;
    if (code == "404") return 404;
    return std::nullopt;
}

}  // namespace kelvora
