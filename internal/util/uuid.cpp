/*
 * Creates UUIDs and converts them between 16 bytes and text. Parsing picks the form by length and
 * strips any wrapper, so one loop reads hyphenated and bare digits alike. Printer and parser must
 * agree on the hyphen offsets 8, 13, 18 and 23.
 */
#include "internal/util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <random>

#include "internal/util/hex.hpp"

namespace kelvora {

Uuid NewUuid() {
    // Seeded once per thread from the system's entropy; a system call per id would dominate hot paths.
    thread_local boost::uuids::random_generator_mt19937 generator;
    return generator();
}

std::string UuidText(const Uuid& id) {
    std::string out(36, '-');
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // The string starts as all hyphens, so these places are just stepped over: byte 4 finds
        // pos at 8 and writes to 9 and 10.
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
        out[pos++] = kHexDigits[id.data[i] >> 4];
        out[pos++] = kHexDigits[id.data[i] & 0x0f];
    }
    return out;
}

std::optional<Uuid> ParseUuid(std::string_view text) {
    bool hyphens = true;
    switch (text.size()) {
        case 36:
            break;
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            text = text.substr(1, 36);
            break;
        case 45:
            // The prefix must match in lower case; 45 - 9 leaves the 36 hyphenated characters.
            if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
            text = text.substr(9);
            break;
        case 32:
            hyphens = false;
            break;
        default:
            return std::nullopt;
    }
    Uuid id{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        // With 36 or 32 characters left, the last pair starts at 34 or 30, so pos + 1 stays in
        // bounds.
        int hi = HexDigitValue(text[pos]);
        int lo = HexDigitValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return id;
}

// Looks at the length alone, so it suits only text ParseUuid has refused: a valid UUID would also
// be called a bad format.
std::string UuidParseFailure(std::string_view text) {
    const std::size_t n = text.size();
    if (n != 32 && n != 36 && n != 38 && n != 45) return "invalid UUID length: " + std::to_string(n);
    return "invalid UUID format";
}

}  // namespace kelvora
