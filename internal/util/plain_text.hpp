#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

// Appends `bytes` to `out` as text a text column and a search document take: well-formed UTF-8 (a byte
// that starts no valid sequence reads as Latin-1), line ends as "\n", no control characters but tab and
// line feed, no byte-order marks. Stops at a character boundary before `out` would pass `max_bytes`
// and then answers false; true when all of `bytes` fitted.
bool AppendPlainText(std::string& out, std::string_view bytes, std::size_t max_bytes);

}  // namespace kelvora
