/*
 * Decodes the bodies that create or change a disposition route, converts stored routes to API
 * records and writes those as JSON. A stored route passes through DispositionRouteToContract,
 * which fills in the defaults, and then through ToJson, which decides what keys are left out.
 */
#include "internal/contract/disposition_route.hpp"

namespace kelvora {

void CreateDispositionRouteRequest::Decode(JsonFields& f) {
    f.Id("from_department_id", FromDepartmentID)
        .Id("to_department_id", ToDepartmentID)
        .Bool("is_active", IsActive)
        .Map("allowed_actions", AllowedActions);
}

void UpdateDispositionRouteRequest::Decode(JsonFields& f) {
    // The two departments are not read here, so an update cannot move a route to another pair.
    f.Bool("is_active", IsActive).Map("allowed_actions", AllowedActions);
}

json::value DepartmentInfo::ToJson() const {
    json::object o;
    o.emplace("id", UuidText(ID));
    o.emplace("name", Name);
    if (!Code.empty()) o.emplace("code", Code);
    return o;
}

json::value DispositionRouteResponse::ToJson() const {
    json::object o;
    // Nine keys at most, eight when allowed_actions is left out.
    o.reserve(9);
    o.emplace("id", UuidText(ID));
    o.emplace("from_department_id", UuidText(FromDepartmentID));
    o.emplace("to_department_id", UuidText(ToDepartmentID));
    o.emplace("is_active", IsActive);
    // The presence test must come first, since the second one dereferences the optional.
    if (AllowedActions && !AllowedActions->empty()) o.emplace("allowed_actions", *AllowedActions);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    o.emplace("from_department", FromDepartment.ToJson());
    o.emplace("to_department", ToDepartment.ToJson());
    return o;
}

json::value ListDispositionRoutesResponse::ToJson() const { return json::object{{"routes", ToJsonArray(Routes)}}; }

namespace {
// A missing department and one with the nil id both give a blank DepartmentInfo, so the route's
// JSON still has the object, with an empty name and no code.
DepartmentInfo InfoOf(const std::optional<Department>& d) {
    if (!d || IsNil(d->ID)) return {};
    return DepartmentInfo{d->ID, d->Name, d->Code};
}
}  // namespace

DispositionRouteResponse DispositionRouteToContract(const DispositionRoute& r) {
    DispositionRouteResponse out;
    out.ID = r.ID;
    out.FromDepartmentID = r.FromDepartmentID;
    out.ToDepartmentID = r.ToDepartmentID;
    // An insert that left the flag to the column default stored true.
    out.IsActive = r.IsActive.value_or(true);
    out.AllowedActions = r.AllowedActions;
    out.CreatedAt = r.CreatedAt;
    out.UpdatedAt = r.UpdatedAt;
    out.FromDepartment = InfoOf(r.FromDepartment);
    out.ToDepartment = InfoOf(r.ToDepartment);
    return out;
}

// Keeps the order and length of the input; no routes give an empty list.
std::vector<DispositionRouteResponse> DispositionRoutesToContract(const std::vector<DispositionRoute>& routes) {
    std::vector<DispositionRouteResponse> out;
    out.reserve(routes.size());
    for (const auto& r : routes) out.push_back(DispositionRouteToContract(r));
    return out;
}

}  // namespace kelvora
