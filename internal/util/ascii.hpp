#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII case folding: the one home of it. Header names, media types, charsets and configuration keys
// compare without regard to ASCII case only; bytes outside A-Z never change (no locale).
namespace kelvora {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace kelvora
