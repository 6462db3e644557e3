#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Loads the profiles of the users (one statement), attaching each user's row.
Status LoadUserProfiles(const DbExecutor& db, const Context& ctx, std::vector<User>& users);

}  // namespace kelvora
