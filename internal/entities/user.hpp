#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/department.hpp"
#include "internal/entities/jsonb.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A row of `user_profiles`, at most one per user.
// Timezone and locale are optional here so that an insert without them takes the column defaults;
// a NULL written by anybody else reads back as nullopt and is shown as the empty text.
struct UserProfile {
    Uuid UserID{};
    std::string FullName;
    std::optional<std::string> DisplayName;
    std::optional<std::string> Phone;
    std::optional<std::string> AvatarURL;
    std::optional<std::string> JobTitle;
    std::optional<std::string> EmployeeNo;
    std::optional<std::string> Bio;
    std::optional<std::string> Timezone;
    std::optional<std::string> Locale;
    JSONB Preferences;
    JSONB NotificationPrefs;
    std::optional<Time> LastSeenAt;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// A row of `users` with the relations the directory loads: the profile and the departments reached
// through `user_department` (every link, whatever its removed_at; the departments' times are not loaded).
struct User {
    Uuid ID{};
    std::string Name;
    std::string Email;
    std::string PasswordHash;  // never leaves the service
    bool IsActive = true;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;

    std::optional<UserProfile> Profile;
    std::vector<Department> Departments;
};

// What the guard reads of a user on every request: identity, state and the first department link
// (in the order the links were made, every link counting).
struct UserCaller {
    Uuid ID{};
    std::string Email;
    bool IsActive = false;
    std::optional<Uuid> FirstDepartmentID;
};

// A row of `titles` (job titles).
struct Title {
    Uuid ID{};
    std::string Name;
    std::optional<std::string> Code;
    std::optional<std::string> Description;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

}  // namespace kelvora
