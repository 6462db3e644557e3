#pragma once

#include <string_view>

namespace kelvora {

// True when a LIKE pattern holds three letters or digits in a row (a UTF-8 character counts once), the
// least a trigram index can look up. Without them the index would read every entry, so such searches
// use a form of their condition that no index matches and are checked row by row.
inline bool TrigramSearchable(std::string_view pattern) {
    int run = 0;
    for (const unsigned char c : pattern) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of the character already counted
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0xC0;
        run = word ? run + 1 : 0;
        if (run >= 3) return true;
    }
    return false;
}

}  // namespace kelvora
