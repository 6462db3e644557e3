#include "internal/util/multipart.hpp"

#include <algorithm>

#include "internal/util/ascii.hpp"
#include "internal/util/url.hpp"

namespace kelvora::multipart {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kMaxBoundary = 200;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 2045 token characters.
bool IsTokenChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsMediaTypeChar(char c) { return IsTokenChar(c) || c == '/'; }

// Allowing only printable ASCII keeps CR and LF out, so a delimiter stays on one line. A final
// space is refused because IsDelimiterAt skips blanks after the boundary as padding.
bool ValidBoundary(std::string_view b) {
    if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
    return std::all_of(b.begin(), b.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    });
}

// "charset'language'percent-encoded" of RFC 2231; nullopt for other charsets or bad escapes.
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
    // In UTF-8'en'a%20b the charset is UTF-8, the language en is skipped and a%20b is decoded. The
    // language may be empty, but both quotes are required.
    auto first = v.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = v.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view charset = v.substr(0, first);
    if (!EqualsIgnoreCase(charset, "utf-8") && !EqualsIgnoreCase(charset, "us-ascii")) return std::nullopt;
    return PercentDecode(v.substr(second + 1), false);
}

}  // namespace

const std::string* HeaderValue::Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return &v;
    }
    return nullptr;
}

// Each round of the loop starts with i on a ';'. Plain parameters go straight into out and
// extended ones into a side list merged at the end, so the extended form wins whichever comes
// first.
std::optional<HeaderValue> ParseHeaderValue(std::string_view text) {
    HeaderValue out;
    std::size_t semi = text.find(';');
    std::string_view main = Trim(text.substr(0, semi));
    if (main.empty() || !std::all_of(main.begin(), main.end(), IsMediaTypeChar)) return std::nullopt;
    out.value = AsciiLowerCopy(main);

    std::vector<std::pair<std::string, std::string>> extended;
    std::size_t i = semi == std::string_view::npos ? text.size() : semi;
    while (i < text.size()) {
        // At a ';'.
        ++i;
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i == text.size()) break;  // a trailing ';' is tolerated
        std::size_t name_start = i;
        while (i < text.size() && IsTokenChar(text[i])) ++i;
        // An empty parameter in the middle is refused, so "a;;b=c" fails although "a;" passes.
        if (i == name_start || i == text.size() || text[i] != '=') return std::nullopt;
        std::string name = AsciiLowerCopy(text.substr(name_start, i - name_start));
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, so "a\"b" yields a"b and the
                // escaped quote does not end the string.
                if (c == '\\') {
                    if (i == text.size()) return std::nullopt;
                    c = text[i++];
                }
                value.push_back(c);
            }
            if (!closed) return std::nullopt;
        } else {
            std::size_t value_start = i;
            while (i < text.size() && IsTokenChar(text[i])) ++i;
            // An unquoted value cannot be empty: name= is refused, while name="" gives an empty
            // value.
            if (i == value_start) return std::nullopt;
            value.assign(text.substr(value_start, i - value_start));
        }
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i < text.size() && text[i] != ';') return std::nullopt;

        auto star = name.find('*');
        if (star != std::string::npos) {
            // Only the single-piece extended form; continuations are ignored.
            if (star + 1 != name.size()) continue;
            // Turns "filename*" into "filename", the key for the duplicate check and the merge. A
            // name such as "filename*0" has already been skipped.
            name.pop_back();
            for (const auto& [k, v] : extended) {
                if (k == name) return std::nullopt;
            }
            // An extended value that cannot be decoded is dropped without an error, which leaves a
            // plain parameter of the same name in force.
            if (auto decoded = DecodeExtendedValue(value)) extended.emplace_back(std::move(name), std::move(*decoded));
            continue;
        }
        if (out.Param(name) != nullptr) return std::nullopt;
        out.params.emplace_back(std::move(name), std::move(value));
    }
    for (auto& [k, v] : extended) {
        // Names are unique (checked above), so the extended value replaces at most one.
        auto plain = std::ranges::find_if(out.params, [&k](const auto& p) { return p.first == k; });
        if (plain != out.params.end()) {
            plain->second = std::move(v);
        } else {
            out.params.emplace_back(std::move(k), std::move(v));
        }
    }
    return out;
}

std::optional<std::string> FormDataBoundary(std::string_view content_type) {
    auto parsed = ParseHeaderValue(content_type);
    if (!parsed || parsed->value != "multipart/form-data") return std::nullopt;
    const std::string* boundary = parsed->Param("boundary");
    // The boundary keeps its letter case; only the main value and the parameter names were
    // lower-cased.
    if (boundary == nullptr || !ValidBoundary(*boundary)) return std::nullopt;
    return *boundary;
}

// Keeps a view of the body but copies the boundary into delimiter_, so only the body has to
// outlive the reader. An unusable boundary surfaces as kMalformed from the first NextPart.
Reader::Reader(std::string_view body, std::string_view boundary) : body_(body) {
    if (!ValidBoundary(boundary)) {
        state_ = State::kFailed;
        return;
    }
    delimiter_ = "--";
    delimiter_ += boundary;
}

bool Reader::IsDelimiterAt(std::size_t at) const {
    // The range test comes first because substr throws when its position lies past the end.
    if (at > body_.size() || body_.substr(at, delimiter_.size()) != delimiter_) return false;
    std::size_t p = at + delimiter_.size();
    // Two dashes right after the boundary mark the closing delimiter, whatever follows them.
    // Otherwise only blanks and a CRLF may follow, so with boundary abc the line "--abcd" is
    // content.
    if (body_.substr(p, 2) == "--") return true;
    while (p < body_.size() && IsSpace(body_[p])) ++p;
    return body_.substr(p, 2) == kCrlf;
}

std::optional<Reader::Delimiter> Reader::FindDelimiter(std::size_t from, std::size_t limit) const {
    // Right after the headers the delimiter may follow without a line break of its own.
    if (IsDelimiterAt(from)) return Delimiter{from, from};
    // Only look where the content would still be within the limit.
    std::string_view hay = body_;
    // The cut leaves room for a full limit of content plus the line break and delimiter. With from
    // 100, limit 10 and a 5-byte delimiter, hay ends at 117, so the last match can start at 110.
    // Comparing against the remaining size first also keeps the sum from overflowing when limit is
    // kNoLimit.
    if (limit < body_.size() - from) hay = body_.substr(0, from + limit + kCrlf.size() + delimiter_.size());
    std::string line_delimiter = std::string(kCrlf) + delimiter_;
    for (std::size_t search = from;;) {
        std::size_t q = hay.find(line_delimiter, search);
        if (q == std::string_view::npos) return std::nullopt;
        // This check reads body_ rather than hay, so it sees what follows the delimiter even
        // beyond the cut.
        if (IsDelimiterAt(q + kCrlf.size())) return Delimiter{q, q + kCrlf.size()};
        search = q + 1;
    }
}

std::expected<std::optional<PartHeader>, ReadError> Reader::NextPart() {
    switch (state_) {
        case State::kFailed:
            return std::unexpected(ReadError::kMalformed);
        case State::kDone:
            return std::nullopt;
        case State::kStart: {
            auto first = FindDelimiter(0, kNoLimit);
            if (!first) {
                state_ = State::kFailed;
                return std::unexpected(ReadError::kMalformed);
            }
            pos_ = first->at;
            break;
        }
        case State::kInContent: {
            auto next = FindDelimiter(pos_, kNoLimit);
            if (!next) {
                state_ = State::kFailed;
                return std::unexpected(ReadError::kTruncated);
            }
            pos_ = next->at;
            break;
        }
        case State::kBetween:
        case State::kInHeaders:
            break;
    }

    // pos_ is at a delimiter that IsDelimiterAt accepted.
    std::size_t p = pos_ + delimiter_.size();
    if (body_.substr(p, 2) == "--") {
        state_ = State::kDone;
        return std::nullopt;
    }
    while (p < body_.size() && IsSpace(body_[p])) ++p;
    p += kCrlf.size();

    state_ = State::kFailed;  // until the headers have been read
    std::vector<std::pair<std::string, std::string>> headers;
    const std::size_t headers_start = p;
    for (;;) {
        std::size_t eol = body_.find(kCrlf, p);
        if (eol == std::string_view::npos || eol - headers_start > kMaxHeaderBytes) {
            return std::unexpected(ReadError::kMalformed);
        }
        std::string_view line = body_.substr(p, eol - p);
        p = eol + kCrlf.size();
        if (line.empty()) break;
        // A lone CR, LF or NUL would pass into the stored object's headers.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            return std::unexpected(ReadError::kMalformed);
        }
        if (IsSpace(line.front())) {
            // A folded line continues the previous header.
            if (headers.empty()) return std::unexpected(ReadError::kMalformed);
            std::string_view more = Trim(line);
            if (!more.empty()) {
                if (!headers.back().second.empty()) headers.back().second.push_back(' ');
                headers.back().second.append(more);
            }
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::unexpected(ReadError::kMalformed);
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return std::unexpected(ReadError::kMalformed);
        headers.emplace_back(AsciiLowerCopy(name), std::string(Trim(line.substr(colon + 1))));
    }

    PartHeader part;
    bool have_disposition = false, have_type = false;
    for (const auto& [name, value] : headers) {
        if (name == "content-disposition" && !have_disposition) {
            have_disposition = true;
            // A disposition that does not parse names no field, as if it were absent.
            auto parsed = ParseHeaderValue(value);
            if (parsed && parsed->value == "form-data") {
                if (const std::string* n = parsed->Param("name")) part.name = *n;
                if (const std::string* f = parsed->Param("filename")) part.filename = *f;
            }
        } else if (name == "content-type" && !have_type) {
            have_type = true;
            part.content_type = value;
        }
    }
    pos_ = p;
    state_ = State::kInContent;
    return part;
}

std::expected<std::string_view, ReadError> Reader::ReadContent(std::size_t limit) {
    // Content can be read once per part. A second call gets kMalformed but leaves the state alone,
    // so NextPart can still continue.
    if (state_ != State::kInContent) return std::unexpected(ReadError::kMalformed);
    auto next = FindDelimiter(pos_, limit);
    if (!next) {
        state_ = State::kFailed;
        // With more than limit bytes left, the search was cut short and the content exceeds the
        // limit. Otherwise the whole rest was searched and no delimiter exists.
        if (limit < body_.size() - pos_) return std::unexpected(ReadError::kTooLarge);
        return std::unexpected(ReadError::kTruncated);
    }
    std::string_view content = body_.substr(pos_, next->content_end - pos_);
    pos_ = next->at;
    state_ = State::kBetween;
    return content;
}

std::expected<FormFile, FormFileError> FindFormFile(std::string_view content_type, std::string_view body,
                                                    std::string_view field, std::size_t limit) {
    auto boundary = FormDataBoundary(content_type);
    if (!boundary) return std::unexpected(FormFileError::kMissing);
    Reader reader(body, std::move(*boundary));
    for (;;) {
        auto part = reader.NextPart();
        // A reader error before the wanted field is reported the same way as reaching the end of
        // the form.
        if (!part || !*part) return std::unexpected(FormFileError::kMissing);
        PartHeader& header = **part;
        // A part without a file name is a plain value, not a file.
        if (header.name != field || !header.filename || header.filename->empty()) continue;
        // The limit applies to this part only; larger parts before it were skipped by NextPart.
        auto content = reader.ReadContent(limit);
        if (!content) {
            return std::unexpected(content.error() == ReadError::kTooLarge ? FormFileError::kTooLarge
                                                                           : FormFileError::kUnreadable);
        }
        // The name and type are moved out of the part, while content still points into body.
        return FormFile{std::move(*header.filename), std::move(header.content_type), *content};
    }
}

}  // namespace kelvora::multipart
