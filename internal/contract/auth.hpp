#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/user.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

namespace kelvora {

struct LoginRequest {
    std::string Email;
    std::string Password;

    void Decode(JsonFields& f);
};

// The result of sign-in and renewal. Roles and permissions are null when their look-up failed.
struct LoginResponse {
    std::string Token;
    Time ExpiresAt = kZeroTime;
    UserResponse User;
    std::optional<std::vector<RoleResponse>> Roles;
    std::optional<std::vector<std::string>> Permissions;
    std::vector<DepartmentResponse> Departments;  // null when empty

    json::value ToJson() const;
};

// The claims of a bearer token, in their member order.
struct Claims {
    std::string UserID;
    std::string Email;
    std::string Role;
    std::vector<std::string> Roles;
    std::optional<std::vector<std::string>> Permissions;  // null when the look-up failed
    std::string Issuer;
    std::string Subject;
    std::int64_t ExpiresAt = 0;
    std::int64_t NotBefore = 0;
    std::int64_t IssuedAt = 0;

    json::object ToJson() const;
    // Reads verified claims; members of the wrong type are left empty.
    static Claims FromJson(const json::object& object);
};

inline constexpr std::string_view kTokenIssuer = "kelvora-be";

}  // namespace kelvora
