/*
 * Parses a Content-Type value and decides from the result whether the type may be shown inline or
 * counts as a passive picture. ParseMediaType drives a Scanner once from left to right and gives
 * up at the first thing that does not fit. InlineContentType and IsPassiveImageType judge only the
 * parsed, lower-cased type, and InlineContentType builds its answer from the parsed parts, not
 * from the caller's text.
 */
#include "internal/util/content_type.hpp"

#include <algorithm>
#include <array>

#include "internal/util/ascii.hpp"

namespace kelvora {

namespace {

// Listed compares exactly against the lower-cased type, so entries here and in kInlineDocuments
// must be lower case.
constexpr std::array<std::string_view, 4> kPassiveImages = {"image/png", "image/jpeg", "image/gif", "image/webp"};

constexpr std::array<std::string_view, 11> kInlineDocuments = {
    "application/pdf",
    "text/plain",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
};

// Line breaks are deliberately not blanks, which makes a folded value fail to parse.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 tchar.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over borrowed text: the text must outlive the scanner and the views Token returns. Take
// moves on only when the character matches, so a failed Take can be followed by another try at the
// same position.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    bool AtEnd() const { return pos_ == s_.size(); }
    void SkipBlanks() {
        while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
    }
    bool Take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Returns an empty view, without moving, when no token character comes next; callers treat
    // that as a missing name or value.
    std::string_view Token() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && IsTokenChar(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    // A quoted-string after its opening quote; nullopt when it does not close or holds a control character.
    std::optional<std::string> QuotedRest() {
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return out;
            // A backslash makes the next character literal, so an escaped quote does not end the
            // string. A backslash at the very end leaves it unclosed.
            if (c == '\\') {
                if (pos_ == s_.size()) return std::nullopt;
                c = s_[pos_++];
            }
            auto u = static_cast<unsigned char>(c);
            // Checked after unescaping, so a backslash cannot bring a control character in. Tab is
            // allowed, and bytes from 0x80 up pass.
            if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
            out.push_back(c);
        }
        return std::nullopt;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

template <std::size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

}  // namespace

std::optional<MediaTypeValue> ParseMediaType(std::string_view content_type) {
    // media-type = type "/" subtype parameters; parameters = *( OWS ";" OWS [ name "=" value ] )
    Scanner in(content_type);
    in.SkipBlanks();
    std::string_view type = in.Token();
    // No blanks are skipped around the slash, so "text / plain" is refused.
    if (type.empty() || !in.Take('/')) return std::nullopt;
    std::string_view subtype = in.Token();
    if (subtype.empty()) return std::nullopt;
    MediaTypeValue out;
    out.type = AsciiLowerCopy(type) + "/" + AsciiLowerCopy(subtype);
    for (;;) {
        in.SkipBlanks();
        if (in.AtEnd()) return out;
        // After a type or parameter only a semicolon may follow; the comma of "text/html,
        // text/plain" ends the parse here.
        if (!in.Take(';')) return std::nullopt;
        in.SkipBlanks();
        // A trailing semicolon, as in "text/plain;", is accepted.
        if (in.AtEnd()) return out;
        std::string_view name = in.Token();
        if (name.empty()) {
            if (in.Take(';')) continue;
            return std::nullopt;
        }
        if (!in.Take('=')) return std::nullopt;
        std::string value;
        if (in.Take('"')) {
            auto quoted = in.QuotedRest();
            if (!quoted) return std::nullopt;
            value = std::move(*quoted);
        } else {
            std::string_view token = in.Token();
            // An unquoted value needs at least one character, while a quoted one may be empty.
            if (token.empty()) return std::nullopt;
            value = std::string(token);
        }
        // Only the name is lower-cased; the value keeps its case. Repeated names are all kept, in
        // order.
        out.params.emplace_back(AsciiLowerCopy(name), std::move(value));
    }
}

// For example, Text/Plain; format=flowed; Charset="UTF-8" gives text/plain; charset=UTF-8.
std::optional<std::string> InlineContentType(std::string_view content_type) {
    auto parsed = ParseMediaType(content_type);
    if (!parsed) return std::nullopt;
    if (!Listed(kPassiveImages, parsed->type) && !Listed(kInlineDocuments, parsed->type)) return std::nullopt;
    std::string out = parsed->type;
    // Only a text's charset changes how it reads; any other parameter is dropped, so what is stored is what was
    // judged.
    if (out.starts_with("text/")) {
        for (const auto& [name, value] : parsed->params) {
            if (name != "charset") continue;
            // The value was unquoted by the parser and is written back without quotes, so it must
            // consist of token characters; otherwise the type is returned without a charset.
            if (!value.empty() && std::all_of(value.begin(), value.end(), IsTokenChar)) out += "; charset=" + value;
            // The first charset decides, even when its value was unusable; later ones are ignored.
            break;
        }
    }
    return out;
}

bool IsPassiveImageType(std::string_view content_type) {
    auto parsed = ParseMediaType(content_type);
    return parsed && Listed(kPassiveImages, parsed->type);
}

}  // namespace kelvora
