/*
 * Carries out the admin tool's database work: it inserts users, departments and roles, links them,
 * and reads the user listing. Single-table writes go through the record layer, while the link,
 * permission and listing queries are SQL constants run with Exec. CreateUser and CreateRole write
 * several rows and therefore run inside WithTransaction, passing the inner context to each step so
 * that the statements belong to the same transaction. Links are ended by setting removed_at, so
 * the link queries treat a row as current only while that column is null.
 */
#include "cmd/admin/admin_store.hpp"

#include <algorithm>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/util/json.hpp"

namespace kelvora::admin {

namespace {

constexpr std::string_view kWhereCode = "code = $1";

// One statement each, so a link is never doubled by this tool; removal keeps the row for history.
constexpr std::string_view kAddUserRole =
    "INSERT INTO user_role (user_id, role_id) SELECT $1::uuid, $2::uuid "
    "WHERE NOT EXISTS (SELECT 1 FROM user_role WHERE user_id = $1::uuid AND role_id = $2::uuid "
    "AND removed_at IS NULL)";
// The removed_at test keeps the time of an earlier removal from being overwritten. It also makes a
// second removal touch no row, which Changed reports as false.
constexpr std::string_view kRemoveUserRole =
    "UPDATE user_role SET removed_at = CURRENT_TIMESTAMP "
    "WHERE user_id = $1 AND role_id = $2 AND removed_at IS NULL";
// The subquery looks at current rows only, so a membership that was removed earlier does not stop
// a new one from being inserted.
constexpr std::string_view kAddUserDepartment =
    "INSERT INTO user_department (user_id, department_id) SELECT $1::uuid, $2::uuid "
    "WHERE NOT EXISTS (SELECT 1 FROM user_department WHERE user_id = $1::uuid AND department_id = $2::uuid "
    "AND removed_at IS NULL)";
constexpr std::string_view kRemoveUserDepartment =
    "UPDATE user_department SET removed_at = CURRENT_TIMESTAMP "
    "WHERE user_id = $1 AND department_id = $2 AND removed_at IS NULL";

constexpr std::string_view kKnownPermissionCodes = "SELECT code FROM permissions WHERE code = ANY($1)";
// A code without a permission row yields no link and no error here, so CreateRole must settle
// unknown codes before it runs this. ON CONFLICT DO NOTHING skips a link that already exists.
constexpr std::string_view kLinkRolePermissions =
    "INSERT INTO role_permissions (role_id, permission_id) "
    "SELECT $1::uuid, id FROM permissions WHERE code = ANY($2) ON CONFLICT DO NOTHING";

// The lists come as JSON arrays, so a code holding a comma cannot split.
constexpr std::string_view kListUsers =
    "SELECT u.email, u.is_active, u.name, "
    "to_json(ARRAY(SELECT DISTINCT r.code FROM user_role ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id AND ur.removed_at IS NULL ORDER BY r.code)) AS roles, "
    "to_json(ARRAY(SELECT DISTINCT COALESCE(d.code, d.name) AS c FROM user_department ud "
    "JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = u.id AND ud.removed_at IS NULL "
    "ORDER BY c)) AS departments, "
    "u.id "
    "FROM users u ORDER BY u.email, u.id";

// Turns the affected-row count of a link statement into an answer: 0 rows is false, 1 or more is
// true, and a database error is passed on as it is.
Result<bool> Changed(Result<Rows> rows) {
    if (!rows) return Fail(rows.error());
    return rows->affected() > 0;
}

// Decodes one JSON list column of the listing, so ["a","b"] becomes two strings. Text that is not
// JSON is an error, but a value other than an array gives an empty list and elements that are not
// strings are skipped.
Result<std::vector<std::string>> TextList(std::string_view json_text) {
    auto parsed = ParseJson(json_text);
    if (!parsed) return Fail(parsed.error());
    std::vector<std::string> out;
    if (!parsed->is_array()) return out;
    for (const auto& v : parsed->as_array()) {
        if (v.is_string()) out.emplace_back(v.as_string());
    }
    return out;
}

}  // namespace

Status AdminStore::CreateUser(const Context& ctx, User& user) const {
    return tx_.WithTransaction(ctx, [&](const Context& tx_ctx) -> Status {
        if (auto s = record::Insert(db_, tx_ctx, tables::Users(), user); !s) return s;
        UserProfile profile;
        // The user row has to be inserted first, because the profile row refers to it through
        // user.ID.
        profile.UserID = user.ID;
        profile.FullName = user.Name;
        if (auto s = record::Insert(db_, tx_ctx, tables::UserProfiles(), profile); !s) return s;
        user.Profile = std::move(profile);
        return {};
    });
}

Status AdminStore::SetActive(const Context& ctx, const Uuid& user_id, bool active) const {
    auto written = record::UpdateColumns(db_, ctx, tables::Users(), user_id, {{"is_active", Param(active)}});
    if (!written) return Fail(written.error());
    return {};
}

Result<Role> AdminStore::RoleByCode(const Context& ctx, const std::string& code) const {
    return record::First(db_, ctx, tables::Roles(), kWhereCode, {Param(code)});
}

Result<bool> AdminStore::AddUserRole(const Context& ctx, const Uuid& user_id, const Uuid& role_id) const {
    return Changed(db_.Exec(ctx, kAddUserRole, {Param(user_id), Param(role_id)}));
}

Result<bool> AdminStore::RemoveUserRole(const Context& ctx, const Uuid& user_id, const Uuid& role_id) const {
    return Changed(db_.Exec(ctx, kRemoveUserRole, {Param(user_id), Param(role_id)}));
}

Result<bool> AdminStore::AddUserDepartment(const Context& ctx, const Uuid& user_id, const Uuid& department_id) const {
    return Changed(db_.Exec(ctx, kAddUserDepartment, {Param(user_id), Param(department_id)}));
}

Result<bool> AdminStore::RemoveUserDepartment(const Context& ctx, const Uuid& user_id,
                                              const Uuid& department_id) const {
    return Changed(db_.Exec(ctx, kRemoveUserDepartment, {Param(user_id), Param(department_id)}));
}

Status AdminStore::CreateDepartment(const Context& ctx, Department& department) const {
    return record::Insert(db_, ctx, tables::Departments(), department);
}

Result<std::vector<std::string>> AdminStore::UnknownPermissionCodes(const Context& ctx,
                                                                    const std::vector<std::string>& codes) const {
    std::vector<std::string> unknown;
    // With nothing to look up, the query is skipped.
    if (codes.empty()) return unknown;
    auto rows = db_.Exec(ctx, kKnownPermissionCodes, {ArrayParam(codes)});
    if (!rows) return Fail(rows.error());
    std::vector<std::string> known;
    known.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) known.emplace_back(rows->Text(r, 0));
    // Walking the input rather than the query result keeps the caller's order. A code repeated in
    // the input is also repeated in the result, and CreateRole inserts one permission per entry,
    // so its callers should pass distinct codes.
    for (const auto& code : codes) {
        if (std::ranges::find(known, code) == known.end()) unknown.push_back(code);
    }
    return unknown;
}

Result<std::vector<std::string>> AdminStore::CreateRole(const Context& ctx, Role& role,
                                                        const std::vector<std::string>& permission_codes,
                                                        bool create_missing) const {
    std::vector<std::string> created;
    auto done = tx_.WithTransaction(ctx, [&](const Context& tx_ctx) -> Status {
        // The check runs on the transaction's context and comes before any insert, so a refusal
        // leaves nothing to undo.
        auto unknown = UnknownPermissionCodes(tx_ctx, permission_codes);
        if (!unknown) return Fail(unknown.error());
        if (!unknown->empty()) {
            if (!create_missing) {
                std::string list;
                for (const auto& code : *unknown) list += (list.empty() ? "" : ", ") + code;
                return Fail(Error::Validation("unknown permission codes: " + list + " (--create-missing creates them)",
                                              "unknown_permission"));
            }
            for (const auto& code : *unknown) {
                Permission permission;
                permission.Code = code;
                if (auto s = record::Insert(db_, tx_ctx, tables::Permissions(), permission); !s) return s;
            }
            // Set inside the lambda but returned only when the transaction succeeded; after a
            // later failure the caller gets the error and this list is dropped.
            created = *unknown;
        }
        if (auto s = record::Insert(db_, tx_ctx, tables::Roles(), role); !s) return s;
        if (permission_codes.empty()) return {};
        // Must follow both inserts: it needs role.ID, and it finds permissions by code, including
        // those just created above.
        auto linked = db_.Exec(tx_ctx, kLinkRolePermissions, {Param(role.ID), ArrayParam(permission_codes)});
        if (!linked) return Fail(linked.error());
        return {};
    });
    if (!done) return Fail(done.error());
    return created;
}

Result<std::vector<UserListing>> AdminStore::ListUsers(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kListUsers);
    if (!rows) return Fail(rows.error());
    std::vector<UserListing> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    // The column numbers follow the SELECT list of kListUsers: 0 email, 1 is_active, 2 name, 3
    // roles, 4 departments, 5 id. Reordering that list means changing them here too. One
    // unreadable value fails the whole listing instead of leaving a user out.
    for (int r = 0; r < rows->size(); ++r) {
        UserListing u;
        u.Email = rows->Text(r, 0);
        auto active = rows->Get<bool>(r, 1);
        if (!active) return Fail(active.error());
        u.IsActive = *active;
        u.Name = rows->Text(r, 2);
        auto roles = TextList(rows->Text(r, 3));
        if (!roles) return Fail(roles.error());
        u.RoleCodes = std::move(*roles);
        auto departments = TextList(rows->Text(r, 4));
        if (!departments) return Fail(departments.error());
        u.DepartmentCodes = std::move(*departments);
        u.ID = rows->Text(r, 5);
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace kelvora::admin
