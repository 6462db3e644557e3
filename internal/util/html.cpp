/*
 * Copies text byte by byte in one pass, so the & of a reference just written is not escaped again;
 * other bytes, UTF-8 sequences included, pass through unchanged.
 */
#include "internal/util/html.hpp"

namespace kelvora {

std::string HtmlEscape(std::string_view text) {
    std::string out;
    // Enough when nothing is escaped; references make the string grow.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kelvora
