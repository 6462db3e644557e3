/*
 * Describes five identity tables as typed column maps, pairing struct members with column names
 * for the generic `record` code that repositories run. Each accessor builds its descriptor in a
 * function-local static on the first call and returns a reference to that same object from then
 * on. The language runs that construction once, even when several threads make the first call
 * together, and does it on demand, so no accessor depends on the initialization order of globals
 * in other source files. Callers should keep the reference and not a copy.
 */
#include "internal/repository/user_tables.hpp"

namespace kelvora::identity_tables {

using record::Col;

// The id here carries `kServiceId`, while titles, roles and permissions mark theirs `kDbId`, so an
// id line can't be copied from one descriptor to another unchanged.
const record::Table<User>& Users() {
    // The service never inserts users; `is_active` is read as stored.
    static const record::Table<User> table("users", {"id"},
                                           {
                                               Col<&User::ID>("id", record::kServiceId),
                                               Col<&User::Name>("name"),
                                               Col<&User::Email>("email"),
                                               Col<&User::PasswordHash>("password_hash"),
                                               Col<&User::IsActive>("is_active"),
                                               Col<&User::CreatedAt>("created_at", record::kCreatedAt),
                                               Col<&User::UpdatedAt>("updated_at", record::kUpdatedAt),
                                           });
    return table;
}

// Keyed by `user_id`: a profile has no id of its own and is identified by the user it belongs to.
const record::Table<UserProfile>& UserProfiles() {
    // Member pointers are checked by the compiler, column names are plain strings. Renaming `Bio`
    // in the struct breaks the build here, but renaming the `bio` column in the database goes
    // unnoticed until a statement uses it. The four columns marked `kDbDefault` are timezone,
    // locale and the two preference columns; the other nullable-looking text columns carry no
    // mark.
    static const record::Table<UserProfile> table(
        "user_profiles", {"user_id"},
        {
            Col<&UserProfile::UserID>("user_id"),
            Col<&UserProfile::FullName>("full_name"),
            Col<&UserProfile::DisplayName>("display_name"),
            Col<&UserProfile::Phone>("phone"),
            Col<&UserProfile::AvatarURL>("avatar_url"),
            Col<&UserProfile::JobTitle>("job_title"),
            Col<&UserProfile::EmployeeNo>("employee_no"),
            Col<&UserProfile::Bio>("bio"),
            Col<&UserProfile::Timezone>("timezone", record::kDbDefault),
            Col<&UserProfile::Locale>("locale", record::kDbDefault),
            Col<&UserProfile::Preferences>("preferences", record::kDbDefault),
            Col<&UserProfile::NotificationPrefs>("notification_prefs", record::kDbDefault),
            Col<&UserProfile::LastSeenAt>("last_seen_at"),
            Col<&UserProfile::CreatedAt>("created_at", record::kCreatedAt),
            Col<&UserProfile::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

// Has the same column names as `Roles()`, but the entity type is part of the table type, so
// passing one where the other is expected does not compile.
const record::Table<Title>& Titles() {
    static const record::Table<Title> table("titles", {"id"},
                                            {
                                                Col<&Title::ID>("id", record::kDbId),
                                                Col<&Title::Name>("name"),
                                                Col<&Title::Code>("code"),
                                                Col<&Title::Description>("description"),
                                                Col<&Title::CreatedAt>("created_at", record::kCreatedAt),
                                                Col<&Title::UpdatedAt>("updated_at", record::kUpdatedAt),
                                            });
    return table;
}

// `Code` is mapped beside `Name`, and role reads return both, so the two columns must stay
// separate entries.
const record::Table<Role>& Roles() {
    static const record::Table<Role> table("roles", {"id"},
                                           {
                                               Col<&Role::ID>("id", record::kDbId),
                                               Col<&Role::Name>("name"),
                                               Col<&Role::Code>("code"),
                                               Col<&Role::Description>("description"),
                                               Col<&Role::CreatedAt>("created_at", record::kCreatedAt),
                                               Col<&Role::UpdatedAt>("updated_at", record::kUpdatedAt),
                                           });
    return table;
}

// Unlike roles and titles, a permission has no name column: `Code` and `Description` are its only
// text.
const record::Table<Permission>& Permissions() {
    static const record::Table<Permission> table("permissions", {"id"},
                                                 {
                                                     Col<&Permission::ID>("id", record::kDbId),
                                                     Col<&Permission::Code>("code"),
                                                     Col<&Permission::Description>("description"),
                                                     Col<&Permission::CreatedAt>("created_at", record::kCreatedAt),
                                                     Col<&Permission::UpdatedAt>("updated_at", record::kUpdatedAt),
                                                 });
    return table;
}

}  // namespace kelvora::identity_tables
