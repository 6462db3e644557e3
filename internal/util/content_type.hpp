#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// The media type of a Content-Type value: before any parameters, blanks trimmed, lower-cased.
std::string MediaType(std::string_view content_type);

// Types a browser renders actively (markup and script, which run with the storage host's origin): HTML,
// XHTML, SVG and other XML, JavaScript. Parameters and case do not matter.
bool IsActiveContentType(std::string_view content_type);

// Picture types browsers only display: PNG, JPEG, GIF, WebP.
bool IsPassiveImageType(std::string_view content_type);

}  // namespace kelvora
