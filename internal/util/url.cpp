/*
 * Decodes percent escapes and looks up single query parameters. QueryValue cuts the query at '&'
 * and '=' while it is still encoded, then decodes the pieces, so an escaped separator stays part
 * of its key or value.
 */
#include "internal/util/url.hpp"

namespace kelvora {

namespace {
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be present: "%41" gives 'A', while "%4" at the end fails.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = Hex(text[i + 1]);
            int lo = Hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view raw_key = pair.substr(0, eq);
        // A name without '=' yields an empty string, which differs from the nullopt of a missing
        // parameter.
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = PercentDecode(raw_key, true);
        if (!key || *key != name) continue;
        auto value = PercentDecode(raw_value, true);
        // The search goes on after a bad value, so "a=%zz&a=1" yields "1" for a.
        if (!value) continue;
        return value;
    }
    return std::nullopt;
}

}  // namespace kelvora
