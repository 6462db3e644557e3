/*
 * Stores disposition routes and reads them back with their two departments filled in. Both reads
 * fetch the routes first and then run LoadDepartments on them, which loads the source and target
 * departments as separate relations. The writing methods touch only the route table and do not
 * load departments.
 */
#include "internal/repository/disposition_route_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kWhereFromDepartment = "from_department_id = $1";
constexpr std::string_view kOrderByTarget = "to_department_id";

// The relation loader hands over rows as a list, while a route holds at most one department per
// side. An empty list clears the slot, so no earlier department remains in it.
void AttachOne(std::optional<Department>& slot, std::vector<Department> rows) {
    if (rows.empty())
        slot.reset();
    else
        slot = std::move(rows.front());
}

// FromDepartment and ToDepartment of all routes: one statement per relation.
Status LoadDepartments(const DbExecutor& db, const Context& ctx, std::vector<DispositionRoute>& routes) {
    // Pairs each route's FromDepartmentID with the id of a department; the second load does the
    // same for ToDepartmentID.
    auto from = record::LoadRelation(
        db, ctx, tables::Departments(), "id", routes, [](const DispositionRoute& r) { return r.FromDepartmentID; },
        [](const Department& d) { return d.ID; },
        [](DispositionRoute& r, std::vector<Department> rows) { AttachOne(r.FromDepartment, std::move(rows)); });
    // A failed first load skips the second, and both callers then return the error instead of
    // routes with half their departments.
    if (!from) return from;
    return record::LoadRelation(
        db, ctx, tables::Departments(), "id", routes, [](const DispositionRoute& r) { return r.ToDepartmentID; },
        [](const Department& d) { return d.ID; },
        [](DispositionRoute& r, std::vector<Department> rows) { AttachOne(r.ToDepartment, std::move(rows)); });
}

}  // namespace

Status DispositionRouteRepositoryImpl::Create(const Context& ctx, DispositionRoute& route) const {
    return record::Insert(db_, ctx, tables::DispositionRoutes(), route);
}

Result<DispositionRoute> DispositionRouteRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    auto route = record::First(db_, ctx, tables::DispositionRoutes(), kWhereId, {Param(id)});
    if (!route) return Fail(route.error());
    // LoadDepartments works on a vector, so the single route is moved into a list of one and moved
    // out again at the end.
    std::vector<DispositionRoute> one{std::move(*route)};
    if (auto s = LoadDepartments(db_, ctx, one); !s) return Fail(s.error());
    return std::move(one.front());
}

// Both department ids are written on every call, so the record must carry the right ones even when
// only the flag or the actions change. SetActive changes the flag without needing them.
Status DispositionRouteRepositoryImpl::Update(const Context& ctx, DispositionRoute& route) const {
    // The columns the record holds values for; an absent map or flag leaves the stored one.
    std::vector<std::string_view> columns{"from_department_id", "to_department_id"};
    // This tests whether a flag is present, not whether it is true, so a held false is written as
    // well.
    if (route.IsActive) columns.push_back("is_active");
    if (route.AllowedActions) columns.push_back("allowed_actions");
    return record::Update(db_, ctx, tables::DispositionRoutes(), route, columns);
}

Result<std::vector<DispositionRoute>> DispositionRouteRepositoryImpl::ListByFromDept(const Context& ctx,
                                                                                     const Uuid& department_id) const {
    auto routes =
        record::Find(db_, ctx, tables::DispositionRoutes(),
                     {.where = kWhereFromDepartment, .params = {Param(department_id)}, .order_by = kOrderByTarget});
    if (!routes) return Fail(routes.error());
    // The departments are filled in place, which keeps the order of the query.
    if (auto s = LoadDepartments(db_, ctx, *routes); !s) return Fail(s.error());
    return routes;
}

Status DispositionRouteRepositoryImpl::SetActive(const Context& ctx, const Uuid& id, bool active) const {
    auto written = record::UpdateColumns(db_, ctx, tables::DispositionRoutes(), id, {{"is_active", Param(active)}});
    if (!written) return Fail(written.error());
    return {};
}

}  // namespace kelvora
