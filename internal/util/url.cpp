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

bool ValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += n + 1;
    }
    return true;
}

namespace {
// Calls fn(raw_key, raw_value, has_value) for each non-empty pair until it returns true.
template <class Fn>
void EachPair(std::string_view query, Fn fn) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (fn(pair.substr(0, eq), raw_value, eq != std::string_view::npos)) return;
    }
}
}  // namespace

std::optional<std::string> FirstNonTextQueryParameter(std::string_view query) {
    auto text = [](const std::optional<std::string>& s) {
        return s && s->find('\0') == std::string::npos && ValidUtf8(*s);
    };
    std::optional<std::string> bad;
    EachPair(query, [&](std::string_view raw_key, std::string_view raw_value, bool has_value) {
        auto key = PercentDecode(raw_key, true);
        // A pair with a bad escape is skipped by QueryValue, so no handler reads it.
        if (!key) return false;
        if (!text(key)) {
            bad = "query";
            return true;
        }
        if (!has_value) return false;
        auto value = PercentDecode(raw_value, true);
        if (value && !text(value)) bad = std::move(key);
        return bad.has_value();
    });
    return bad;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    EachPair(query, [&](std::string_view raw_key, std::string_view raw_value, bool) {
        auto key = PercentDecode(raw_key, true);
        if (!key || *key != name) return false;
        found = PercentDecode(raw_value, true);
        return found.has_value();
    });
    return found;
}

}  // namespace kelvora
