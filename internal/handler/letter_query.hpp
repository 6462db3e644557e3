#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/router/http_context.hpp"

// The query parameters the letter lists share.
namespace kelvora::letter_query {

// A whole number with an optional sign; anything else (and overflow) counts as 0.
std::int64_t WholeNumber(std::string_view text);
// A parameter that counts only when not empty.
std::optional<std::string> NonEmpty(HttpContext& c, std::string_view name);
// "page" (default 1) and "limit" (default 10) as given; the processors correct values below 1.
std::int64_t Page(HttpContext& c);
std::int64_t Limit(HttpContext& c);

}  // namespace kelvora::letter_query
