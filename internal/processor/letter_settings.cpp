/*
 * Reads typed values out of a JSON settings object without failing on a wrong shape. Value turns a
 * lookup into an optional map, and the typed readers go through Member, so an absent map, an
 * absent key and a value of the wrong type all end in a default. Only Value can report an error.
 */
#include "internal/processor/letter_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvora::letter_settings {

Result<JSONB> Value(const Result<AppSetting>& setting) {
    if (setting) return setting->Value;
    if (setting.error().IsNotFound() || setting.error().kind() == ErrorKind::kInternal) return JSONB{};
    return Fail(setting.error());
}

const json::value* Member(const JSONB& map, std::string_view key) {
    if (!map) return nullptr;
    auto it = map->find(key);
    return it == map->end() ? nullptr : &it->value();
}

std::string NonEmptyText(const JSONB& map, std::string_view key, std::string_view fallback) {
    const json::value* v = Member(map, key);
    if (v != nullptr && v->is_string() && !v->as_string().empty()) {
        return std::string(v->as_string().data(), v->as_string().size());
    }
    return std::string(fallback);
}

std::int64_t WholeNumber(const JSONB& map, std::string_view key) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() - 1;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const json::value* v = Member(map, key);
    if (v == nullptr) return 0;
    if (v->is_int64()) return std::min(v->as_int64(), kMax);
    if (v->is_uint64()) return kMax;
    if (v->is_double()) {
        double d = std::trunc(v->as_double());
        if (std::isnan(d)) return 0;
        // Casting a double outside the int64 range (about 9.22e18 either way) is undefined, so
        // both bounds stop just inside it: 1e19 gives kMax, while -2.7 was truncated to -2 and is
        // cast.
        if (d >= 9.2e18) return kMax;
        if (d <= -9.2e18) return kMin;
        return static_cast<std::int64_t>(d);
    }
    return 0;
}

bool HasNumber(const JSONB& map, std::string_view key) {
    const json::value* v = Member(map, key);
    return v != nullptr && v->is_number();
}

}  // namespace kelvora::letter_settings
