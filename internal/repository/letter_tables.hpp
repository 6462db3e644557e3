#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/user.hpp"
#include "internal/repository/record.hpp"

// Helpers shared by the letter repositories; the table descriptors live in tables.hpp.
namespace kelvora::letter_tables {

// A PostgreSQL array literal whose elements may be NULL, for bulk inserts through unnest().
ParamValue NullableArray(const std::vector<std::optional<std::string>>& items);

// Loads the profiles of the users (one statement), attaching each user's row.
Status LoadProfiles(Db& db, const Context& ctx, std::vector<User>& users);

}  // namespace kelvora::letter_tables
