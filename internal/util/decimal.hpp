#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvora {

// The one reading of a decimal integer in a query string: one optional sign ('+' or '-') and at least one
// digit, nothing around them, within 64 bits. nullopt for anything else: "", "+", "+-5", " 5", "5x",
// "0x10" and overflow. What a refused or absent value means is each route's own rule.
inline std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
    // from_chars takes a '-' but no '+'; after a '+' no second sign may follow.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace kelvora
