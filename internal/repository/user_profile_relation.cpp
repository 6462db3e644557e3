/*
 * Attaches profiles to users already loaded, matching each profile's user id to the user's own id.
 */
#include "internal/repository/user_profile_relation.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

Status LoadUserProfiles(const DbExecutor& db, const Context& ctx, std::vector<User>& users) {
    return record::LoadRelation(
        db, ctx, tables::UserProfiles(), "user_id", users, [](const User& u) { return u.ID; },
        [](const UserProfile& p) { return p.UserID; },
        [](User& u, std::vector<UserProfile> rows) {
            // A user without a row keeps Profile as it was; of several rows the first is taken.
            if (!rows.empty()) u.Profile = std::move(rows.front());
        });
}

}  // namespace kelvora
