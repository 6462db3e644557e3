#include "internal/repository/disposition_route_repository.hpp"

#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kWhereFromDepartment = "from_department_id = $1";
constexpr std::string_view kOrderByTarget = "to_department_id";

const record::Table<DispositionRoute>& RouteTable() {
    static const record::Table<DispositionRoute> table(
        "disposition_routes", {"id"},
        {
            record::Col<&DispositionRoute::ID>("id", record::kDbId),
            record::Col<&DispositionRoute::FromDepartmentID>("from_department_id"),
            record::Col<&DispositionRoute::ToDepartmentID>("to_department_id"),
            record::Col<&DispositionRoute::IsActive>("is_active", record::kDbDefault),
            record::Col<&DispositionRoute::AllowedActions>("allowed_actions"),
            record::Col<&DispositionRoute::CreatedAt>("created_at", record::kCreatedAt),
            record::Col<&DispositionRoute::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

const record::Table<Department>& DepartmentTable() {
    static const record::Table<Department> table(
        "departments", {"id"},
        {
            record::Col<&Department::ID>("id", record::kDbId),
            record::Col<&Department::Name>("name"),
            record::Col<&Department::Code>("code"),
            record::Col<&Department::Path>("path"),
            record::Col<&Department::CreatedAt>("created_at", record::kCreatedAt),
            record::Col<&Department::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

void AttachOne(std::optional<Department>& slot, std::vector<Department> rows) {
    if (rows.empty())
        slot.reset();
    else
        slot = std::move(rows.front());
}

// FromDepartment and ToDepartment of all routes: one statement per relation.
Status LoadDepartments(Db& db, const Context& ctx, std::vector<DispositionRoute>& routes) {
    auto from = record::LoadRelation(
        db, ctx, DepartmentTable(), "id", routes, [](const DispositionRoute& r) { return r.FromDepartmentID; },
        [](const Department& d) { return d.ID; },
        [](DispositionRoute& r, std::vector<Department> rows) { AttachOne(r.FromDepartment, std::move(rows)); });
    if (!from) return from;
    return record::LoadRelation(
        db, ctx, DepartmentTable(), "id", routes, [](const DispositionRoute& r) { return r.ToDepartmentID; },
        [](const Department& d) { return d.ID; },
        [](DispositionRoute& r, std::vector<Department> rows) { AttachOne(r.ToDepartment, std::move(rows)); });
}

}  // namespace

Status DispositionRouteRepository::Create(const Context& ctx, DispositionRoute& route) const {
    return record::Insert(DBFromContext(ctx, db_), ctx, RouteTable(), route);
}

Result<DispositionRoute> DispositionRouteRepository::Get(const Context& ctx, const Uuid& id) const {
    Db& db = DBFromContext(ctx, db_);
    auto route = record::First(db, ctx, RouteTable(), kWhereId, {Param(id)});
    if (!route) return Fail(route.error());
    std::vector<DispositionRoute> one{std::move(*route)};
    if (auto s = LoadDepartments(db, ctx, one); !s) return Fail(s.error());
    return std::move(one.front());
}

Status DispositionRouteRepository::Update(const Context& ctx, DispositionRoute& route) const {
    // The columns the record holds values for; an absent map or flag leaves the stored one.
    std::vector<std::string_view> columns{"from_department_id", "to_department_id"};
    if (route.IsActive) columns.push_back("is_active");
    if (route.AllowedActions) columns.push_back("allowed_actions");
    return record::Update(DBFromContext(ctx, db_), ctx, RouteTable(), route, columns);
}

Result<std::vector<DispositionRoute>> DispositionRouteRepository::ListByFromDept(const Context& ctx,
                                                                                 const Uuid& department_id) const {
    Db& db = DBFromContext(ctx, db_);
    auto routes =
        record::Find(db, ctx, RouteTable(),
                     {.where = kWhereFromDepartment, .params = {Param(department_id)}, .order_by = kOrderByTarget});
    if (!routes) return Fail(routes.error());
    if (auto s = LoadDepartments(db, ctx, *routes); !s) return Fail(s.error());
    return routes;
}

Status DispositionRouteRepository::SetActive(const Context& ctx, const Uuid& id, bool active) const {
    auto written =
        record::UpdateColumns(DBFromContext(ctx, db_), ctx, RouteTable(), id, {{"is_active", Param(active)}});
    if (!written) return Fail(written.error());
    return {};
}

}  // namespace kelvora
