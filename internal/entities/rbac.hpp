#pragma once

#include <string>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A row of `roles`.
struct Role {
    Uuid ID{};
    std::string Name;
    std::string Code;
    std::string Description;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// A row of `permissions`.
struct Permission {
    Uuid ID{};
    std::string Code;
    std::string Description;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// A row of `role_permissions`: one permission granted to one role.
struct RolePermission {
    Uuid RoleID{};
    Uuid PermissionID{};
};

}  // namespace kelvora
