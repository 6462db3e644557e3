#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// The text with &, <, >, " and ' written as character references, safe inside HTML text and attributes.
std::string HtmlEscape(std::string_view text);

}  // namespace kelvora
