#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace kelvora {

// The canonical JSON text of a value, as the letter chains hash it (docs/audit.md): object keys sorted by
// their UTF-8 bytes, no white space, strings with only ", \ and control characters escaped (\b \f \n \r \t,
// others as \u00xx), integers in decimal and other numbers as the shortest decimal that reads back as the
// same double, in plain notation (no exponent).
void AppendCanonicalJson(std::string& out, const json::value& value);
std::string CanonicalJson(const json::value& value);
// A JSON string literal under the same rules.
void AppendCanonicalString(std::string& out, std::string_view text);

}  // namespace kelvora
