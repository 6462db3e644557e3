/*
 * Declares the records that role and permission endpoints read and write as JSON. Requests name
 * permissions by code, while responses carry whole permission records with ids and times. Update
 * requests make every member optional, so an unset member stands for a key that gave no value.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

// API records of the roles and permissions administration.
namespace kelvora {

struct CreatePermissionRequest {
    std::string Code;
    std::optional<std::string> Description;
    void Decode(JsonFields& f);
};

struct UpdatePermissionRequest {
    std::optional<std::string> Code;
    std::optional<std::string> Description;
    void Decode(JsonFields& f);
};

struct CreateRoleRequest {
    std::string Name;
    std::string Code;
    std::optional<std::string> Description;
    // Optional around the list, so "not given" and "given but empty" remain two cases.
    std::optional<std::vector<std::string>> PermissionCodes;
    void Decode(JsonFields& f);
};

struct UpdateRoleRequest {
    std::optional<std::string> Name;
    std::optional<std::string> Code;
    std::optional<std::string> Description;
    // Absent or null keeps the role's permissions; a list, even an empty one, replaces them.
    std::optional<std::vector<std::string>> PermissionCodes;
    void Decode(JsonFields& f);
};

struct PermissionResponse {
    std::string ID;
    std::string Code;
    // Plain text, unlike the optional in the requests, so an absent description has to be turned
    // into some text before it gets here.
    std::string Description;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    json::value ToJson() const;
};

struct RoleWithPermissionsResponse {
    std::string ID;
    std::string Name;
    std::string Code;
    std::string Description;
    std::vector<PermissionResponse> Permissions;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    json::value ToJson() const;
};

struct ListPermissionsResponse {
    std::vector<PermissionResponse> Permissions;
    json::value ToJson() const;
};

struct ListRolesResponse {
    std::vector<RoleWithPermissionsResponse> Roles;
    json::value ToJson() const;
};

}  // namespace kelvora
