/*
 * Turns captured log output into strings, maps and JSON objects that tests can compare. An object
 * from ParseJsonLine feeds IsStatLine and Field, while text lines have a scanner of their own and
 * ParseStatMessage takes apart the message of a statistics line. Malformed input is not reported
 * by an exception: the result is nullopt, or a map with the pairs read up to that point.
 */
#include "integration/support/logs.hpp"

#include <array>

#include "internal/util/compiler.hpp"

namespace kelvora::itest {

// The error_code overload reports bad syntax without throwing. Valid JSON that is not an object,
// such as 42 or [], gives nullopt as well.
std::optional<json::object> ParseJsonLine(std::string_view line) {
    boost::system::error_code ec;
    json::value value = json::parse(line, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

// For `level=info msg="a b"` the first pass stores level as info and stops at the space, the
// second stores msg as a b. A repeated name keeps its last value.
std::map<std::string, std::string> ParseTextLine(std::string_view line) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const auto eq = line.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key(line.substr(i, eq - i));
        i = eq + 1;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            // A JSON string literal: find its end, then let the JSON parser unescape it.
            std::size_t j = i + 1;
            while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
            // The literal keeps both quotes because the parser needs them. When the closing quote
            // is missing, substr stops at the end of the line, parsing fails and the raw text
            // becomes the value.
            const std::string_view literal = line.substr(i, j + 1 - i);
            boost::system::error_code ec;
            json::value v = json::parse(literal, ec);
            value = !ec && v.is_string() ? std::string(v.as_string()) : std::string(literal);
            i = j + 1;
        } else {
            const auto end = line.find(' ', i);
            value = std::string(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            i = end == std::string_view::npos ? line.size() : end;
        }
        out[std::move(key)] = std::move(value);
    }
    return out;
}

std::string Field(const json::object& line, std::string_view name) {
    const json::value* v = line.if_contains(name);
    if (v == nullptr) return "<absent>";
    if (v->is_null()) return "<null>";
    if (v->is_string()) return std::string(v->as_string());
    return json::serialize(*v);
}

bool IsStatLine(const json::object& line) {
    const json::value* msg = line.if_contains("msg");
    return msg != nullptr && msg->is_string() && std::string_view(msg->as_string()).starts_with(kStatPrefix);
}

// The keys must come in the order of kKeys; the first one that is out of place ends the parse with
// the values found so far.
std::map<std::string, std::string> ParseStatMessage(std::string_view msg) {
    static constexpr std::array<std::string_view, 6> kKeys = {"RequestMethod",        "RequestPath",
                                                              "RequestURLQueryParam", "ResponseStatusCode",
                                                              "ResponseStatusText",   "ResponseTimeTaken"};
    std::map<std::string, std::string> out;
    if (msg.starts_with(kStatPrefix)) msg.remove_prefix(kStatPrefix.size());
    if (!msg.starts_with("map[") || !msg.ends_with("]")) return out;
    // Five characters go: the four of "map[" and the closing bracket.
    msg = msg.substr(4, msg.size() - 5);
    // Each value runs up to " <next key>:".
    std::size_t pos = 0;
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
        const std::string head = std::string(kKeys[k]) + ":";
        if (msg.compare(pos, head.size(), head) != 0) return out;
        pos += head.size();
        std::size_t end = msg.size();
        if (k + 1 < kKeys.size()) {
            KELVORA_GCC12_NO_RESTRICT_BEGIN
            end = msg.find(" " + std::string(kKeys[k + 1]) + ":", pos);
            KELVORA_GCC12_NO_RESTRICT_END
            if (end == std::string_view::npos) return out;
        }
        out[std::string(kKeys[k])] = std::string(msg.substr(pos, end - pos));
        // Steps over the space found before the next key, so that the compare at the top of the
        // loop starts on the key itself.
        pos = end + (k + 1 < kKeys.size() ? 1 : 0);
    }
    return out;
}

}  // namespace kelvora::itest
