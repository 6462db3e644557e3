/*
 * Gives each user its profile row, matched by user_id through record::LoadRelation.
 */
#include "internal/repository/letter_tables.hpp"

#include "internal/repository/tables.hpp"

namespace kelvora::letter_tables {

Status LoadProfiles(const DbExecutor& db, const Context& ctx, std::vector<User>& users) {
    return record::LoadRelation(
        db, ctx, tables::UserProfiles(), "user_id", users, [](const User& u) { return u.ID; },
        [](const UserProfile& p) { return p.UserID; },
        [](User& u, std::vector<UserProfile> rows) {
            // A user without a row gets an empty list here and keeps the Profile it already had.
            if (!rows.empty()) u.Profile = std::move(rows.front());
        });
}

}  // namespace kelvora::letter_tables
