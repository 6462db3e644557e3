#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/disposition_route.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

struct CreateDispositionRouteRequest {
    Uuid FromDepartmentID{};
    Uuid ToDepartmentID{};
    std::optional<bool> IsActive;
    JSONB AllowedActions;

    void Decode(JsonFields& f);
};

// Only what the body holds is changed.
struct UpdateDispositionRouteRequest {
    std::optional<bool> IsActive;
    JSONB AllowedActions;

    void Decode(JsonFields& f);
};

// A department as a route shows it; the nil id and an empty name when it was not loaded.
struct DepartmentInfo {
    Uuid ID{};
    std::string Name;
    std::string Code;  // left out when empty

    json::value ToJson() const;
};

struct DispositionRouteResponse {
    Uuid ID{};
    Uuid FromDepartmentID{};
    Uuid ToDepartmentID{};
    bool IsActive = false;
    JSONB AllowedActions;  // left out when absent or empty
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    DepartmentInfo FromDepartment;
    DepartmentInfo ToDepartment;

    json::value ToJson() const;
};

struct ListDispositionRoutesResponse {
    std::vector<DispositionRouteResponse> Routes;  // an empty list, never null

    json::value ToJson() const;
};

std::vector<DispositionRouteResponse> DispositionRoutesToContract(const std::vector<DispositionRoute>& routes);
DispositionRouteResponse DispositionRouteToContract(const DispositionRoute& route);

}  // namespace kelvora
