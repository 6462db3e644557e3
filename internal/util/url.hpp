#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// Percent-decoding; with plus_as_space, '+' reads as a blank (query strings). nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// First value of a query parameter; pairs with a bad escape are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace kelvora
