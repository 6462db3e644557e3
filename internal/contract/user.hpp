#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

struct RoleResponse {
    Uuid ID{};
    std::string Name;
    std::string Code;

    json::value ToJson() const;
};

struct DepartmentResponse {
    Uuid ID{};
    std::string Name;
    std::string Code;
    std::string Path;

    json::value ToJson() const;
};

// The profile as answers show it. Optional texts and last_seen_at are left out when null; `roles` is
// null unless the operation fills it.
struct UserProfileResponse {
    Uuid UserID{};
    std::string FullName;
    std::optional<std::string> DisplayName;
    std::optional<std::string> Phone;
    std::optional<std::string> AvatarURL;
    std::optional<std::string> JobTitle;
    std::optional<std::string> EmployeeNo;
    std::optional<std::string> Bio;
    std::string Timezone;
    std::string Locale;
    std::optional<json::object> Preferences;        // null when the stored map is absent
    std::optional<json::object> NotificationPrefs;  // likewise
    std::optional<Time> LastSeenAt;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::optional<std::vector<RoleResponse>> Roles;

    json::value ToJson() const;
};

// The one shape in which every answer shows a user.
struct UserResponse {
    Uuid ID{};
    std::string Name;
    std::string Email;
    bool IsActive = false;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::vector<RoleResponse> Roles;              // left out when empty
    std::vector<DepartmentResponse> Departments;  // "department_response"; null when empty
    std::optional<UserProfileResponse> Profile;   // left out when absent

    json::value ToJson() const;
};

json::value RolesJson(const std::vector<RoleResponse>& roles);
json::value DepartmentsJson(const std::vector<DepartmentResponse>& departments);  // null when empty
json::value UsersJson(const std::vector<UserResponse>& users);

struct TitleResponse {
    Uuid ID{};
    std::string Name;
    std::optional<std::string> Code;         // left out when null
    std::optional<std::string> Description;  // left out when null

    json::value ToJson() const;
};

struct ListTitlesResponse {
    std::vector<TitleResponse> Titles;

    json::value ToJson() const;
};

// Built by the handler from the query string.
struct ListUsersRequest {
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::optional<std::string> Role;
    std::optional<bool> IsActive;
    std::optional<std::string> Search;
    std::optional<std::string> RoleCode;
};

struct ListUsersResponse {
    std::vector<UserResponse> Users;
    PaginationResponse Pagination;

    json::value ToJson() const;
};

struct MentionUsersResponse {
    std::vector<UserResponse> Users;
    std::int64_t Count = 0;

    json::value ToJson() const;
};

// Every key optional: absent or null leaves the stored value, any value (the empty text too) sets it.
struct UpdateUserProfileRequest {
    std::optional<std::string> FullName;
    std::optional<std::string> DisplayName;
    std::optional<std::string> Phone;
    std::optional<std::string> AvatarURL;
    std::optional<std::string> JobTitle;
    std::optional<std::string> EmployeeNo;
    std::optional<std::string> Bio;
    std::optional<std::string> Timezone;
    std::optional<std::string> Locale;
    std::optional<json::object> Preferences;
    std::optional<json::object> NotificationPrefs;

    void Decode(JsonFields& f);
};

struct ChangePasswordRequest {
    std::string CurrentPassword;
    std::string NewPassword;

    void Decode(JsonFields& f);
};

// A record rendered with its member names for log lines: {name:value ...}, lists as [a b].
std::string FormatRecord(const json::value& value);

}  // namespace kelvora
