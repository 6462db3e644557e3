#include "internal/handler/letter_query.hpp"

#include <charconv>

namespace kelvora::letter_query {

std::int64_t WholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::optional<std::string> NonEmpty(HttpContext& c, std::string_view name) {
    auto v = c.Query(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::int64_t Page(HttpContext& c) { return WholeNumber(c.Query("page").value_or("1")); }
std::int64_t Limit(HttpContext& c) { return WholeNumber(c.Query("limit").value_or("10")); }

}  // namespace kelvora::letter_query
