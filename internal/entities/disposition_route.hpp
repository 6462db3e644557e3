#pragma once

#include <optional>

#include "internal/entities/department.hpp"
#include "internal/entities/jsonb.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A row of `disposition_routes`: letters may be forwarded from one department to another.
struct DispositionRoute {
    Uuid ID{};
    Uuid FromDepartmentID{};
    Uuid ToDepartmentID{};
    // nullopt leaves the column default (true) to the insert.
    std::optional<bool> IsActive;
    JSONB AllowedActions;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;

    // Relations, set only when loaded.
    std::optional<Department> FromDepartment;
    std::optional<Department> ToDepartment;
};

}  // namespace kelvora
