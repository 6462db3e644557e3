/*
 * Keeps permissions, roles and the links between them. Plain creates, updates, deletes and lists
 * go straight to the record layer with a table descriptor. Replacing a role's permissions takes
 * several statements, which share one transaction by running with the context that WithTransaction
 * hands to its callback. The lookups by role use hand-written joins, whose columns are matched to
 * Permission by name.
 */
#include "internal/repository/rbac_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kOrderPermissions = "code ASC";
constexpr std::string_view kOrderRoles = "name ASC";
constexpr std::string_view kWhereRoleId = "role_id = $1";
constexpr std::string_view kWhereCodeIn = "code = ANY($1)";

// Serialises replacements of one role's permissions: the second waits for the first to commit and then
// sees its rows, so the role never ends with a mixture of two requested sets.
constexpr std::string_view kLockRole = "SELECT id FROM roles WHERE id = $1 FOR NO KEY UPDATE";
// One multi-row insert, rows in the order of the array.
constexpr std::string_view kInsertRolePermissions =
    "INSERT INTO role_permissions (role_id, permission_id) SELECT $1::uuid, unnest($2::uuid[])";
constexpr std::string_view kSelectPermissionsByRoleId =
    "SELECT p.* FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id WHERE rp.role_id = $1";
// A permission linked to two of the roles comes back as two rows, one for each role; role_id tells
// them apart.
constexpr std::string_view kSelectPermissionsByRoleIds =
    "SELECT rp.role_id AS role_id, p.* FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id "
    "WHERE rp.role_id = ANY($1)";

// Turns the result of UpdateColumns into a plain Status, keeping the error and dropping the time
// written.
Status Written(const Result<Time>& written) {
    if (!written) return Fail(written.error());
    return {};
}

}  // namespace

Status RBACRepositoryImpl::CreatePermission(const Context& ctx, Permission& record) const {
    return record::Insert(db_, ctx, tables::Permissions(), record);
}

Status RBACRepositoryImpl::UpdatePermission(const Context& ctx, const Uuid& id,
                                            const PermissionChanges& changes) const {
    // Absent members add no assignment, so a change of Description alone leaves the stored code
    // untouched.
    record::Assignments values;
    if (changes.Code) values.emplace_back("code", Param(*changes.Code));
    if (changes.Description) values.emplace_back("description", Param(*changes.Description));
    return Written(record::UpdateColumns(db_, ctx, tables::Permissions(), id, values));
}

Status RBACRepositoryImpl::DeletePermission(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::Permissions(), kWhereId, {Param(id)});
}

Result<std::vector<Permission>> RBACRepositoryImpl::ListPermissions(const Context& ctx) const {
    record::Query query;
    query.order_by = kOrderPermissions;
    return record::Find(db_, ctx, tables::Permissions(), query);
}

Status RBACRepositoryImpl::CreateRole(const Context& ctx, Role& record) const {
    return record::Insert(db_, ctx, tables::Roles(), record);
}

Status RBACRepositoryImpl::UpdateRole(const Context& ctx, const Uuid& id, const RoleChanges& changes) const {
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Code) values.emplace_back("code", Param(*changes.Code));
    if (changes.Description) values.emplace_back("description", Param(*changes.Description));
    return Written(record::UpdateColumns(db_, ctx, tables::Roles(), id, values));
}

Status RBACRepositoryImpl::DeleteRole(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::Roles(), kWhereId, {Param(id)});
}

Result<std::vector<Role>> RBACRepositoryImpl::ListRoles(const Context& ctx) const {
    record::Query query;
    query.order_by = kOrderRoles;
    return record::Find(db_, ctx, tables::Roles(), query);
}

Status RBACRepositoryImpl::SetRolePermissionsByCodes(const Context& ctx, const std::vector<std::string>& codes,
                                                     const Uuid& role_id) const {
    // The only transaction outside the letter workflows: the delete, the read and the insert stand or fall
    // together, so a failure half-way leaves the role with the permissions it had.
    bool none_matched = false;
    // The statements inside must use tx_ctx, not ctx: the executor joins the transaction that the
    // context carries.
    auto done = tx_.WithTransaction(ctx, [&](const Context& tx_ctx) -> Status {
        // The lock has to come before the delete, or two replacements could interleave. It goes
        // through Exec because statements sent through Read must lock nothing.
        if (auto locked = db_.Exec(tx_ctx, kLockRole, {Param(role_id)}); !locked) return Fail(locked.error());
        // Clears every link of the role first, so the insert below starts from an empty set and
        // needs no comparison with the old one. Having had no links is no error.
        if (auto s = record::Delete(db_, tx_ctx, tables::RolePermissions(), kWhereRoleId, {Param(role_id)}); !s)
            return s;
        // Success at this point commits the delete alone, which is how an empty list clears the
        // role.
        if (codes.empty()) return {};
        // Each permission is read once, so a code named twice links once; unknown codes find nothing.
        record::Query by_codes;
        by_codes.where = kWhereCodeIn;
        by_codes.params = {ArrayParam(codes)};
        auto found = record::Find(db_, tx_ctx, tables::Permissions(), by_codes);
        if (!found) return Fail(found.error());
        if (found->empty()) {
            // Nothing to link: the role keeps no permission, as asked.
            none_matched = true;
            // Returning an error here would undo the delete, so the callback reports success and
            // the flag carries the outcome out.
            return {};
        }
        // The insert needs ids, not codes. With two permissions found, unnest turns the array of
        // two ids into two rows that share the same role_id.
        std::vector<Uuid> ids;
        ids.reserve(found->size());
        for (const auto& p : *found) ids.push_back(p.ID);
        auto inserted = db_.Exec(tx_ctx, kInsertRolePermissions, {Param(role_id), ArrayParam(ids)});
        if (!inserted) return Fail(inserted.error());
        return {};
    });
    // A failed transaction is reported first; the flag matters only once the delete has been
    // committed.
    if (!done) return done;
    if (none_matched) return Fail(Error::Internal("no permission matches the given codes"));
    return {};
}

Result<std::vector<Permission>> RBACRepositoryImpl::GetPermissionsByRoleID(const Context& ctx,
                                                                           const Uuid& role_id) const {
    return record::Select(db_, ctx, tables::Permissions(), kSelectPermissionsByRoleId, {Param(role_id)});
}

Result<std::map<Uuid, std::vector<Permission>>> RBACRepositoryImpl::GetPermissionsByRoleIDs(
    const Context& ctx, const std::vector<Uuid>& role_ids) const {
    std::map<Uuid, std::vector<Permission>> by_role;
    // Without roles there is nothing to ask, so the empty map is returned without a statement.
    if (role_ids.empty()) return by_role;
    auto rows = db_.Exec(ctx, kSelectPermissionsByRoleIds, {ArrayParam(role_ids)});
    if (!rows) return Fail(rows.error());
    // The result has role_id besides the permission's columns, so it is read by name, not by
    // position. The list keeps the order of the rows: element r comes from row r, which the loop
    // below relies on.
    auto permissions = record::ReadAllByName(tables::Permissions(), *rows);
    if (!permissions) return Fail(permissions.error());
    const int role_column = rows->Column("role_id");
    for (int r = 0; r < rows->size(); ++r) {
        auto role = rows->Get<Uuid>(r, role_column);
        if (!role) return Fail(role.error());
        // The first row of a role creates its entry, so a role without rows gets none. Each
        // element is moved out once, as each row is visited once.
        by_role[*role].push_back(std::move((*permissions)[static_cast<std::size_t>(r)]));
    }
    return by_role;
}

}  // namespace kelvora
