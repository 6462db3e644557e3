#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace kelvora {

// A map of JSON values kept in a jsonb column; nullopt is the absent map, an empty object a present one.
using JSONB = std::optional<json::object>;

// Text written into the column: the map's JSON, or the JSON literal null for an absent map
// (a jsonb null, never SQL NULL).
std::string JsonbValue(const JSONB& map);

// Reads a column: SQL NULL (nullptr) gives a present empty map, a stored JSON null an absent one,
// anything else must be a JSON object.
Result<JSONB> JsonbScan(const std::optional<std::string_view>& text);

}  // namespace kelvora
