/*
 * Writes a JSON value as one fixed text, so that equal values give equal bytes for hashing.
 * AppendCanonicalJson walks the value recursively and appends to a single output string, handing
 * numbers to AppendNumber and both strings and object keys to AppendCanonicalString. Changing any
 * output rule here changes the hashes of values that were written before.
 */
#include "internal/util/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "internal/util/hex.hpp"

namespace kelvora {

namespace {

// The shortest round-trip digits of d, written without an exponent.
void AppendPlainDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";  // JSON has no such numbers; the parser never yields them
        return;
    }
    // Negative zero compares equal to zero as well, so both give 0 without a sign.
    if (d == 0) {
        out += '0';
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as d. The longest
    // such text, as in -1.7976931348623157e+308, has 24 characters, so the buffer suffices and ec
    // needs no check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    // Dropping the dot leaves the bare significant digits: 1.2345e+03 gives 12345 with exponent 3.
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over first; otherwise the
    // exponent would stay 0.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // value = 0.digits * 10^(exponent + 1)
    const int point = exponent + 1;
    if (negative) out += '-';
    // The value is below 1 and needs zeros after the dot: 0.00125 is 1.25e-03, so digits are 125,
    // point is -2, and two zeros go before the digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // A whole number, padded with zeros up to the point: 1e+21 has one digit and point 22, so
        // 21 zeros follow.
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls inside the digits: 12345 with point 4 gives 1234.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

// Integers are printed from their own type, since going through double would lose digits above
// 2^53. A double with a whole value prints like the integer, so 2.0 gives 2. The longest 64-bit
// integer text has 20 characters and fits the buffer.
void AppendNumber(std::string& out, const json::value& v) {
    char buf[32];
    if (v.is_int64()) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        out.append(buf, end);
    } else if (v.is_uint64()) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        out.append(buf, end);
    } else {
        AppendPlainDouble(out, v.get_double());
    }
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // Where char is signed, the bytes of multi-byte UTF-8 characters would be negative and
        // fall under the control character test below; the unsigned copy lets them pass through
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 0x0f];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void AppendCanonicalJson(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            AppendNumber(out, value);
            break;
        case json::kind::string:
            AppendCanonicalString(out, value.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : value.get_array()) {
                if (!first) out += ',';
                first = false;
                AppendCanonicalJson(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            // Sorts pointers rather than members, so nothing is copied and the const value keeps
            // its own order.
            std::vector<const json::key_value_pair*> members;
            members.reserve(value.get_object().size());
            for (const auto& kv : value.get_object()) members.push_back(&kv);
            // std::string_view compares as unsigned bytes (char_traits<char>::compare), which is code point order.
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                const std::string_view ka(a->key().data(), a->key().size());
                const std::string_view kb(b->key().data(), b->key().size());
                return ka < kb;
            });
            out += '{';
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out += ',';
                first = false;
                AppendCanonicalString(out, std::string_view(kv->key().data(), kv->key().size()));
                out += ':';
                AppendCanonicalJson(out, kv->value());
            }
            out += '}';
            break;
        }
    }
}

std::string CanonicalJson(const json::value& value) {
    std::string out;
    AppendCanonicalJson(out, value);
    return out;
}

}  // namespace kelvora
