#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// One media type as a Content-Type value carries it: type and subtype lower-cased, parameter names
// lower-cased, values unquoted.
struct MediaTypeValue {
    std::string type;  // "type/subtype"
    std::vector<std::pair<std::string, std::string>> params;
};

// Exactly one media type with optional parameters; nullopt for a list, a folded continuation, an empty
// value or anything else the grammar does not allow, so that no reader can see a second type in it.
std::optional<MediaTypeValue> ParseMediaType(std::string_view content_type);

// The Content-Type under which an upload may be served inline from the storage host: the canonical form of
// one of the types browsers only display or hand to a viewer (PDF, passive pictures, plain text with its
// charset, office documents). nullopt for every other value: such files are stored as downloads.
std::optional<std::string> InlineContentType(std::string_view content_type);

// Picture types browsers only display: PNG, JPEG, GIF, WebP, given as one media type.
bool IsPassiveImageType(std::string_view content_type);

}  // namespace kelvora
