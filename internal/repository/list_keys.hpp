#pragma once

#include <string>
#include <string_view>

#include "internal/db/db.hpp"
#include "internal/entities/list_key.hpp"

namespace kelvora {

// The condition " AND ..." that keeps the records after `after` in a newest-first list ordered by the
// columns `created_at` DESC, `id` DESC, its values appended to params. The row comparison bounds an index
// walk in that order; records without created_at sort first (DESC puts NULL first).
inline std::string AfterKeyCondition(std::string_view created_at, std::string_view id, const ListKey& after,
                                     Params& params) {
    std::string out = " AND (";
    if (after.CreatedAt) {
        params.push_back(Param(*after.CreatedAt));
        params.push_back(Param(after.ID));
        out += std::string(created_at) + ", " + std::string(id) + ") < ($" + std::to_string(params.size() - 1) + ", $" +
               std::to_string(params.size()) + ")";
    } else {
        params.push_back(Param(after.ID));
        out += std::string(created_at) + " IS NOT NULL OR " + std::string(id) + " < $" + std::to_string(params.size()) +
               ")";
    }
    return out;
}

// The key of a record read back, where the zero time stands for a NULL created_at.
inline ListKey KeyOf(const Time& created_at, const Uuid& id) {
    return {IsZero(created_at) ? std::nullopt : std::optional<Time>(created_at), id};
}

}  // namespace kelvora
