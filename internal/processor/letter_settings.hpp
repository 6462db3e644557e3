#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/entities/jsonb.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

// Reading the run-time settings of app_settings that the registers number their letters by.
namespace kelvora::letter_settings {

// A setting that is missing or holds a value that cannot be decoded counts as absent (its default
// applies); a failed statement fails the workflow.
Result<JSONB> Value(const Result<AppSetting>& setting);

// The member of the setting's object, or null.
const json::value* Member(const JSONB& map, std::string_view key);

// The member's text when it is a non-empty JSON string, else `fallback`.
std::string NonEmptyText(const JSONB& map, std::string_view key, std::string_view fallback);

// A member holding a JSON number, truncated toward zero and kept where adding one cannot overflow; 0 for
// anything else (so a number stored as a JSON text counts as 0).
std::int64_t WholeNumber(const JSONB& map, std::string_view key);

// True when the member exists and holds a JSON number.
bool HasNumber(const JSONB& map, std::string_view key);

}  // namespace kelvora::letter_settings
