#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "internal/entities/list_key.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A list's cursor: the key of the record a page ended with, written as opaque text (base64url of
// "micros,id", "-" for a record without a time) so that clients pass it back unchanged rather than build it.
inline std::string EncodeListCursor(const ListKey& cursor) {
    std::string plain =
        cursor.CreatedAt ? std::to_string(cursor.CreatedAt->time_since_epoch().count()) : std::string("-");
    plain += ',';
    plain += UuidText(cursor.ID);
    return Base64UrlEncode(plain);
}

// nullopt for text that no EncodeListCursor wrote.
inline std::optional<ListKey> DecodeListCursor(std::string_view text) {
    auto plain = Base64UrlDecode(text);
    if (!plain) return std::nullopt;
    const std::size_t comma = plain->find(',');
    if (comma == std::string::npos) return std::nullopt;
    ListKey out;
    const std::string_view micros = std::string_view(*plain).substr(0, comma);
    if (micros != "-") {
        long long count = 0;
        auto [end, ec] = std::from_chars(micros.data(), micros.data() + micros.size(), count);
        if (ec != std::errc() || end != micros.data() + micros.size()) return std::nullopt;
        out.CreatedAt = Time(std::chrono::microseconds(count));
    }
    auto id = ParseUuid(std::string_view(*plain).substr(comma + 1));
    if (!id) return std::nullopt;
    out.ID = *id;
    return out;
}

}  // namespace kelvora
