/*
 * Classifies Content-Type values by how browsers treat them. Both checks first normalize through
 * MediaType and then match exact names, so new list entries must be lower-case and without
 * parameters. The two answers are not opposites: a type such as application/pdf is neither active
 * nor a passive image.
 */
#include "internal/util/content_type.hpp"

#include <algorithm>
#include <array>

#include "internal/util/ascii.hpp"

namespace kelvora {

std::string MediaType(std::string_view content_type) {
    // With no semicolon, find returns npos and the whole value is kept. " Text/HTML;
    // charset=utf-8" ends up as "text/html".
    content_type = content_type.substr(0, content_type.find(';'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!content_type.empty() && blank(content_type.front())) content_type.remove_prefix(1);
    while (!content_type.empty() && blank(content_type.back())) content_type.remove_suffix(1);
    return AsciiLowerCopy(content_type);
}

bool IsActiveContentType(std::string_view content_type) {
    static constexpr std::array<std::string_view, 10> kActive = {
        "text/html",       "application/xhtml+xml", "image/svg+xml",          "text/xml",
        "application/xml", "text/javascript",       "application/javascript", "application/x-javascript",
        "text/ecmascript", "application/ecmascript"};
    const std::string type = MediaType(content_type);
    if (std::find(kActive.begin(), kActive.end(), type) != kActive.end()) return true;
    // Any other XML document type (application/rss+xml, application/mathml+xml) is rendered as XML.
    return type.ends_with("+xml");
}

bool IsPassiveImageType(std::string_view content_type) {
    // SVG is left out although it is an image type, because IsActiveContentType counts it as
    // active.
    static constexpr std::array<std::string_view, 4> kImages = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    const std::string type = MediaType(content_type);
    return std::find(kImages.begin(), kImages.end(), type) != kImages.end();
}

}  // namespace kelvora
