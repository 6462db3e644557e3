/*
 * Converts a JSON map to and from a jsonb column's text; an absent map survives the round trip,
 * because it is written as null.
 */
#include "internal/entities/jsonb.hpp"

namespace kelvora {

std::string JsonbValue(const JSONB& map) {
    if (!map) return "null";
    return json::serialize(*map);
}

Result<JSONB> JsonbScan(const std::optional<std::string_view>& text) {
    if (!text) return JSONB(json::object{});
    auto parsed = ParseJson(*text);
    if (!parsed) return Fail(Error::Internal("cannot decode jsonb value: " + parsed.error().message()));
    // Must precede the object check, which would reject null as an error.
    if (parsed->is_null()) return JSONB(std::nullopt);
    if (!parsed->is_object()) {
        return Fail(Error::Internal(std::string("cannot decode jsonb value: expected an object, found ") +
                                    json::to_string(parsed->kind()).data()));
    }
    return JSONB(std::move(parsed->as_object()));
}

}  // namespace kelvora
