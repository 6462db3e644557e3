#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/user.hpp"
#include "internal/repository/record.hpp"

// Helpers shared by the letter repositories; the table descriptors live in tables.hpp.
namespace kelvora::letter_tables {

// Loads the profiles of the users (one statement), attaching each user's row.
Status LoadProfiles(const DbExecutor& db, const Context& ctx, std::vector<User>& users);

}  // namespace kelvora::letter_tables
