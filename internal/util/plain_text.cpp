/*
 * Decodes the input one code point at a time, normalises or drops it, and encodes the rest onto
 * the caller's string. Decoding and encoding are separate steps, so a byte read as Latin-1 passes
 * through the same filter as a properly encoded character.
 */
#include "internal/util/plain_text.hpp"

#include <cstdint>
#include <utility>

namespace kelvora {

namespace {

// The code point of the well-formed UTF-8 sequence at bytes[i] and its length; length 0 when there is none.
std::pair<char32_t, std::size_t> DecodeAt(std::string_view bytes, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = b(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (i + length > bytes.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum for each length refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    // Surrogates and values above 0x10FFFF have the right byte pattern but are not characters.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

std::size_t Encode(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

bool AppendPlainText(std::string& out, std::string_view bytes, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto [cp, length] = DecodeAt(bytes, i);
        // The byte's own number becomes the code point, so E9 before a space turns into U+00E9 and
        // is written as C3 A9. Moving on by one byte lets decoding resume right after it.
        if (length == 0) cp = static_cast<std::uint8_t>(bytes[i]), length = 1;
        i += length;
        if (cp == '\r') {
            // The CR of a CR LF pair is skipped and its LF is written on the next turn, giving one
            // line feed.
            if (i < bytes.size() && bytes[i] == '\n') continue;
            cp = '\n';
        } else if (cp == '\f' || cp == '\v') {
            cp = '\n';
        }
        const bool control = (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
        if (control || cp == 0xFEFF) continue;
        char encoded[4];
        const std::size_t n = Encode(cp, encoded);
        // The limit counts what the string held before the call. Text appended so far stays in
        // place on false.
        if (out.size() + n > max_bytes) return false;
        out.append(encoded, n);
    }
    return true;
}

}  // namespace kelvora
