#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::multipart {

// A header value split into its lower-cased main value and its parameters (names lower-cased, values
// unquoted). RFC 2231 "name*=charset''percent-encoded" values are decoded and win over the plain form.
struct HeaderValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;

    const std::string* Param(std::string_view name) const;
};

// nullopt when the value is malformed (bad quoting, a parameter without '=', duplicate names).
std::optional<HeaderValue> ParseHeaderValue(std::string_view text);

// The boundary of a "multipart/form-data" Content-Type; nullopt for any other type or a bad boundary.
std::optional<std::string> FormDataBoundary(std::string_view content_type);

struct PartHeader {
    std::string name;                     // form field name; empty without a form-data disposition
    std::optional<std::string> filename;  // present when the disposition names one
    std::string content_type;             // as the part declares it; empty when it declares none
};

enum class ReadError {
    kMalformed,  // the body does not follow the multipart syntax
    kTruncated,  // a part's content has no closing delimiter
    kTooLarge,   // a part's content is longer than the caller's limit
};

// Reads a multipart body held in memory, part by part. Contents are views into the body.
class Reader {
public:
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    // Header block of one part larger than this is malformed.
    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

    Reader(std::string_view body, std::string_view boundary);

    // Moves to the next part and reads its headers; nullopt after the closing delimiter. The content of
    // the current part is skipped if it was not read.
    std::expected<std::optional<PartHeader>, ReadError> NextPart();

    // The content of the current part. Looks at no more than limit + 1 content bytes (plus the delimiter
    // that ends it); a longer content is kTooLarge.
    std::expected<std::string_view, ReadError> ReadContent(std::size_t limit = kNoLimit);

private:
    struct Delimiter {
        std::size_t content_end;  // where the content before it ends
        std::size_t at;           // where "--" + boundary starts
    };
    // The delimiter that ends content starting at `from`, searched only where the content would be at most
    // `limit` bytes long.
    std::optional<Delimiter> FindDelimiter(std::size_t from, std::size_t limit) const;
    // Whether a delimiter ("--" + boundary) at `at` is followed by what a delimiter line allows.
    bool IsDelimiterAt(std::size_t at) const;

    std::string_view body_;
    std::string delimiter_;  // "--" + boundary
    std::size_t pos_ = 0;    // start of the current part's content, or of the next delimiter
    enum class State { kStart, kInHeaders, kInContent, kBetween, kDone, kFailed } state_ = State::kStart;
};

struct FormFile {
    std::string filename;
    std::string content_type;
    std::string_view content;
};

enum class FormFileError {
    kMissing,     // not a multipart form, unreadable before the field, or no such file field
    kUnreadable,  // the field's content is incomplete
    kTooLarge,
};

// The first part of the form under `field` that carries a non-empty file name, with at most `limit` bytes of
// content. Parts after it are not examined.
std::expected<FormFile, FormFileError> FindFormFile(std::string_view content_type, std::string_view body,
                                                    std::string_view field, std::size_t limit);

}  // namespace kelvora::multipart
