#pragma once

#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

using Uuid = boost::uuids::uuid;

inline constexpr Uuid kNilUuid{};

// Random version 4, from a generator private to the calling thread.
Uuid NewUuid();
// Canonical lower-case text of 36 characters.
std::string UuidText(const Uuid& id);
// Accepts the canonical form (any case), the form in braces, "urn:uuid:" + canonical, and 32 hex digits.
std::optional<Uuid> ParseUuid(std::string_view text);
// Why ParseUuid refused the text, in the wording of the usual UUID parsers: for log lines.
std::string UuidParseFailure(std::string_view text);
inline bool IsNil(const Uuid& id) { return id.is_nil(); }

}  // namespace kelvora
