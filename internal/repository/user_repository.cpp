/*
 * Reads users with their profile and departments, and where asked their active roles, in one
 * statement, and writes password hashes. The full reads share one column list, joined to its FROM
 * part at compile time, so ReadUser decodes a row by fixed positions whichever statement gave it.
 * A listing builds its conditions at run time, optionally counts the matches, then wraps one page
 * of users in the same column list. A lookup of one user that finds no row is a not-found error,
 * and a value that cannot be decoded fails the whole call.
 */
#include "internal/repository/user_repository.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/repository/text_search.hpp"
#include "internal/util/json.hpp"

namespace kelvora {

namespace {

// Joins string constants at compile time, so each statement below stays one constant.
template <const std::string_view&... Parts>
struct Join {
    // The array is as long as all parts together; the fold copies them left to right, each
    // starting where the one before ended.
    static constexpr auto kText = [] {
        std::array<char, (Parts.size() + ...)> out{};
        auto it = out.begin();
        ((it = std::copy(Parts.begin(), Parts.end(), it)), ...);
        return out;
    }();
    // Points into the static array, so it stays valid for the whole program. The length is given
    // because the array has no terminating zero.
    static constexpr std::string_view value{kText.data(), kText.size()};
};

// The one column list of every user read: a user row, its profile row (all NULL without one) and its
// department links as one JSON array, in the order the links were made (positions below). Every link
// counts, whatever its removed_at. The departments' own times are not read: no answer shows them.
constexpr std::string_view kUserColumns =
    "SELECT u.id, u.name, u.email, u.password_hash, u.is_active, u.created_at, u.updated_at, "
    "p.user_id, p.full_name, p.display_name, p.phone, p.avatar_url, p.job_title, p.employee_no, p.bio, "
    "p.timezone, p.locale, p.preferences, p.notification_prefs, p.last_seen_at, p.created_at, p.updated_at, "
    "(SELECT json_agg(json_build_array(d.id, d.name, d.code, d.path) "
    "ORDER BY ud.created_at, ud.id) "
    "FROM user_department ud JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = u.id)";
// The LEFT JOIN keeps a user without a profile; an inner join would make that user look missing.
constexpr std::string_view kFromUsersById =
    " FROM users u LEFT JOIN user_profiles p ON p.user_id = u.id WHERE u.id = $1 ORDER BY u.id LIMIT 1";
constexpr std::string_view kFromUsersByEmail =
    " FROM users u LEFT JOIN user_profiles p ON p.user_id = u.id WHERE u.email = $1 ORDER BY u.id LIMIT 1";
// The active roles: with them the whole read of a guarded request is one round trip.
constexpr std::string_view kActiveRolesColumn =
    ", (SELECT json_agg(json_build_array(r.id, r.name, r.code)) "
    "FROM user_role ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.id AND ur.removed_at IS NULL)";
// The order is stated again because the order inside the page query does not bind the outer
// select.
constexpr std::string_view kFromPage = " FROM page u LEFT JOIN user_profiles p ON p.user_id = u.id ORDER BY u.id";

constexpr std::string_view kSelectUserById = Join<kUserColumns, kFromUsersById>::value;
// The roles column must come directly after the shared list: that puts it at position 23 and
// leaves the earlier positions unchanged.
constexpr std::string_view kSelectUserWithRolesById = Join<kUserColumns, kActiveRolesColumn, kFromUsersById>::value;
constexpr std::string_view kSelectUserByEmail = Join<kUserColumns, kFromUsersByEmail>::value;

// The first department link in the order above. Every link has its department (foreign key), so the
// links alone give the same first department as the full read.
constexpr std::string_view kSelectCallerById =
    "SELECT u.id, u.email, u.is_active, "
    "(SELECT ud.department_id FROM user_department ud WHERE ud.user_id = u.id ORDER BY ud.created_at, ud.id LIMIT 1) "
    "FROM users u WHERE u.id = $1";

// The page of a listing: the matching users (the page query below wraps it) with the same columns. The role
// filter is a semi-join, so a user comes once without a DISTINCT over every user and the page is a walk of
// the primary key.
constexpr std::string_view kListPagePrefix = "WITH page AS (SELECT users.* FROM users";
// Then: the conditions, " ORDER BY users.id LIMIT $n OFFSET $m) " and this select.
constexpr std::string_view kListPageSelect = Join<kUserColumns, kFromPage>::value;
// Takes the same conditions as the page but neither limit nor offset, so it counts every match.
constexpr std::string_view kListCountPrefix = "SELECT count(*) FROM users";
// Ends in a bare "$": BuildListSql appends the number of the parameter, which depends on the
// filters set.
constexpr std::string_view kCondSearch = "users.name ILIKE $";
// The same test in a form no index matches, for terms the trigram index cannot look up.
constexpr std::string_view kCondSearchScan = "(users.name || '') ILIKE $";
constexpr std::string_view kCondActive = "users.is_active = $";
// Left open after the "$": BuildListSql adds the number and then the closing parenthesis.
constexpr std::string_view kCondRoleCode =
    "EXISTS (SELECT 1 FROM user_role ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = users.id AND ur.removed_at IS NULL AND r.code = $";

constexpr std::string_view kSelectRolesByUserId =
    "SELECT r.* FROM roles as r JOIN user_role ur ON ur.role_id = r.id AND ur.removed_at IS NULL "
    "WHERE ur.user_id = $1";
// DISTINCT because two roles of a user may grant the same permission, which would otherwise come
// once for each role.
constexpr std::string_view kSelectPermissionsByUserId =
    "SELECT DISTINCT p.* FROM permissions as p JOIN role_permissions rp ON rp.permission_id = p.id "
    "JOIN user_role ur ON ur.role_id = rp.role_id AND ur.removed_at IS NULL WHERE ur.user_id = $1";
constexpr std::string_view kSelectRolesByUserIds =
    "SELECT ur.user_id, r.id as role_id, r.name, r.code FROM user_role as ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.removed_at IS NULL AND ur.user_id = ANY($1)";

// Column positions of the user statements.
constexpr int kProfileFirst = 7;
// Seven user columns (0 to 6) and fifteen profile columns (7 to 21) come first. A column added to
// kUserColumns moves these positions.
constexpr int kDepartmentsColumn = 22;
constexpr int kRolesColumn = 23;

// Returns the bare unexpected value, so functions with different Result types can all return it.
std::unexpected<Error> Corrupt(std::string_view what) {
    return Fail(Error::Internal("unreadable " + std::string(what) + " of a user"));
}

// A JSON null becomes an empty string, so the caller cannot tell a NULL column from an empty one.
// Any other non-string is an error.
Result<std::string> JsonText(const json::value& v, std::string_view what) {
    if (v.is_null()) return std::string();
    if (!v.is_string()) return Corrupt(what);
    return std::string(v.get_string());
}

// Unlike a text, an id has no empty form: null is an error just like a string that is no UUID.
Result<Uuid> JsonId(const json::value& v, std::string_view what) {
    auto id = v.is_string() ? ParseUuid(v.get_string()) : std::nullopt;
    if (!id) return Corrupt(what);
    return *id;
}

// The aggregated rows of a JSON array column: each an array of at least `width` values. NULL is none.
Result<json::array> JsonRows(const Rows& rows, int r, int c, std::size_t width, std::string_view what) {
    // json_agg over no rows gives NULL, not an empty array, so a user without links arrives here.
    if (rows.IsNull(r, c)) return json::array{};
    auto parsed = ParseJson(rows.Text(r, c));
    if (!parsed || !parsed->is_array()) return Corrupt(what);
    for (const auto& item : parsed->get_array()) {
        // Checked here so that callers can index the first `width` values without testing bounds
        // again.
        if (!item.is_array() || item.get_array().size() < width) return Corrupt(what);
    }
    return std::move(parsed->get_array());
}

// The indexes follow json_build_array in kUserColumns: id, name, code, path. The order of the
// links is kept, so the first entry is the department GetCallerByID reports.
Result<std::vector<Department>> ReadDepartments(const Rows& rows, int r) {
    auto items = JsonRows(rows, r, kDepartmentsColumn, 4, "departments");
    if (!items) return Fail(items.error());
    std::vector<Department> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        const json::array& a = item.get_array();
        Department d;
        auto id = JsonId(a[0], "department id");
        auto name = JsonText(a[1], "department name");
        auto code = JsonText(a[2], "department code");
        auto path = JsonText(a[3], "department path");
        // One bad field rejects the whole list, so a caller does not get part of the departments.
        if (!id || !name || !code || !path) return Corrupt("departments");
        d.ID = *id;
        d.Name = std::move(*name);
        d.Code = std::move(*code);
        d.Path = std::move(*path);
        out.push_back(std::move(d));
    }
    return out;
}

// Only for rows of kSelectUserWithRolesById; the other user statements end at the departments
// column.
Result<std::vector<Role>> ReadRoles(const Rows& rows, int r) {
    auto items = JsonRows(rows, r, kRolesColumn, 3, "roles");
    if (!items) return Fail(items.error());
    std::vector<Role> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        const json::array& a = item.get_array();
        auto id = JsonId(a[0], "role id");
        auto name = JsonText(a[1], "role name");
        auto code = JsonText(a[2], "role code");
        if (!id || !name || !code) return Corrupt("roles");
        Role role;
        role.ID = *id;
        role.Name = std::move(*name);
        role.Code = std::move(*code);
        out.push_back(std::move(role));
    }
    return out;
}

// One row of the user statements: the user, its profile when the row has one, its departments.
Result<User> ReadUser(const Rows& rows, int r) {
    const auto& users = tables::Users();
    const auto& profiles = tables::UserProfiles();
    User user;
    if (auto s = record::ReadRow(users, rows, r, user); !s) return Fail(s.error());
    // The profile's user_id is the join key, so it is NULL exactly when the join found no profile.
    if (!rows.IsNull(r, kProfileFirst)) {
        UserProfile profile;
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            // Descriptor column i is read from position 7 + i, so kUserColumns must list the
            // profile columns in the descriptor's order. For example, i = 2 reads position 9,
            // display_name.
            const int c = kProfileFirst + static_cast<int>(i);
            if (auto s = profiles.col(i).read(profile, rows.Raw(r, c)); !s) {
                return Fail(s.error().Wrap("user_profiles." + std::string(profiles.column(i))));
            }
        }
        user.Profile = std::move(profile);
    }
    auto departments = ReadDepartments(rows, r);
    if (!departments) return Fail(departments.error());
    user.Departments = std::move(*departments);
    return user;
}

// Takes the whole Result so that a lookup can pass its Exec call straight in; a failed statement
// keeps its own error, apart from the not-found case.
Result<User> ReadOneUser(Result<Rows> rows) {
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    return ReadUser(*rows, 0);
}

// The joins and conditions of a filtered listing, with their parameters numbered from $1.
struct ListSql {
    // Empty when no filter applies, otherwise it begins with " WHERE "; the FROM comes from the
    // prefix constants.
    std::string from_where;
    Params params;
};

// Each value is pushed before its condition is built, so the size of params is its number.
// Searching "anna" among active users gives " WHERE users.name ILIKE $1 AND users.is_active = $2";
// without the search, the active test gets $1.
ListSql BuildListSql(const UserListFilter& f) {
    ListSql out;
    std::vector<std::string> conditions;
    if (f.Search && !f.Search->empty()) {
        out.params.push_back(Param("%" + *f.Search + "%"));
        // "anna" has three letters in a row and takes the indexable form. In "an 1" the space
        // resets the run, so it takes the scan form.
        conditions.push_back(std::string(TrigramSearchable(*f.Search) ? kCondSearch : kCondSearchScan) +
                             std::to_string(out.params.size()));
    }
    // Tests presence, not the value: a filter of false lists the inactive users, and an absent one
    // lists both.
    if (f.IsActive) {
        out.params.push_back(Param(*f.IsActive));
        conditions.push_back(std::string(kCondActive) + std::to_string(out.params.size()));
    }
    if (f.RoleCode && !f.RoleCode->empty()) {
        out.params.push_back(Param(*f.RoleCode));
        conditions.push_back(std::string(kCondRoleCode) + std::to_string(out.params.size()) + ")");
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        out.from_where += i == 0 ? " WHERE " : " AND ";
        out.from_where += conditions[i];
    }
    return out;
}

}  // namespace

Result<User> UserRepositoryImpl::GetByID(const Context& ctx, const Uuid& id) const {
    return ReadOneUser(db_.Exec(ctx, kSelectUserById, {Param(id)}));
}

Result<UserWithRoles> UserRepositoryImpl::GetByIDWithRoles(const Context& ctx, const Uuid& id) const {
    auto rows = db_.Exec(ctx, kSelectUserWithRolesById, {Param(id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    auto user = ReadUser(*rows, 0);
    if (!user) return Fail(user.error());
    // Decoded from the same row as the user, so both come from one statement.
    auto roles = ReadRoles(*rows, 0);
    if (!roles) return Fail(roles.error());
    return UserWithRoles{std::move(*user), std::move(*roles)};
}

Result<UserCaller> UserRepositoryImpl::GetCallerByID(const Context& ctx, const Uuid& id) const {
    auto rows = db_.Read(ctx, kSelectCallerById, {Param(id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    UserCaller caller;
    auto user_id = rows->Get<Uuid>(0, 0);
    auto email = rows->Get<std::string>(0, 1);
    auto active = rows->Get<bool>(0, 2);
    // Optional because the subquery gives NULL for a user without department links, which is a
    // valid caller.
    auto department = rows->Get<std::optional<Uuid>>(0, 3);
    if (!user_id) return Fail(user_id.error());
    if (!email) return Fail(email.error());
    if (!active) return Fail(active.error());
    if (!department) return Fail(department.error());
    caller.ID = *user_id;
    caller.Email = std::move(*email);
    caller.IsActive = *active;
    caller.FirstDepartmentID = *department;
    return caller;
}

Result<User> UserRepositoryImpl::GetByEmail(const Context& ctx, const std::string& email) const {
    return ReadOneUser(db_.Exec(ctx, kSelectUserByEmail, {Param(email)}));
}

Result<std::vector<Role>> UserRepositoryImpl::GetRolesByUserID(const Context& ctx, const Uuid& id) const {
    return record::Select(db_, ctx, tables::Roles(), kSelectRolesByUserId, {Param(id)});
}

Result<std::vector<Permission>> UserRepositoryImpl::GetPermissionsByUserID(const Context& ctx, const Uuid& id) const {
    return record::Select(db_, ctx, tables::Permissions(), kSelectPermissionsByUserId, {Param(id)});
}

// A user without an active role gets no key in the map, so a missing id means no roles. The order
// of the roles within a user is the database's.
Result<UserRolesByID> UserRepositoryImpl::GetRolesByUserIDs(const Context& ctx, const std::vector<Uuid>& ids) const {
    UserRolesByID out;
    if (ids.empty()) return out;
    auto rows = db_.Exec(ctx, kSelectRolesByUserIds, {ArrayParam(ids)});
    if (!rows) return Fail(rows.error());
    for (int r = 0; r < rows->size(); ++r) {
        UserRoleRow row;
        auto user_id = rows->Get<Uuid>(r, 0);
        auto role_id = rows->Get<Uuid>(r, 1);
        auto name = rows->Get<std::string>(r, 2);
        auto code = rows->Get<std::string>(r, 3);
        if (!user_id) return Fail(user_id.error());
        if (!role_id) return Fail(role_id.error());
        if (!name) return Fail(name.error());
        if (!code) return Fail(code.error());
        row.UserID = *user_id;
        row.RoleID = *role_id;
        row.Name = std::move(*name);
        row.Code = std::move(*code);
        // The key is read from the row before push_back moves the row into the list.
        out[row.UserID].push_back(std::move(row));
    }
    return out;
}

Result<UserPage> UserRepositoryImpl::ListWithFilters(const Context& ctx, const UserListFilter& filter) const {
    ListSql sql = BuildListSql(filter);

    // Stays 0 when no count was asked for, so a Total of 0 does not then mean that nothing
    // matched.
    Result<std::int64_t> total = 0;
    if (filter.Counted) {
        auto counted = db_.Exec(ctx, std::string(kListCountPrefix) + sql.from_where, sql.params);
        if (!counted) return Fail(counted.error());
        // A count without GROUP BY gives one row even when nothing matches, so row 0 exists.
        total = counted->Get<std::int64_t>(0, 0);
        if (!total) return Fail(total.error());
    }

    // Limit and offset apply inside the page query, so profiles and departments are gathered for
    // the users of the page only.
    std::string page_sql = std::string(kListPagePrefix) + sql.from_where;
    // Limit and offset take the numbers after the filters: with two filter parameters they are $3
    // and $4.
    page_sql += " ORDER BY users.id LIMIT $" + std::to_string(sql.params.size() + 1);
    page_sql += " OFFSET $" + std::to_string(sql.params.size() + 2) + ") ";
    page_sql += kListPageSelect;
    // The move must come after the count, which uses the same parameters, and after the numbering
    // above, which needs their size. Limit is then pushed before offset to match the numbers.
    Params params = std::move(sql.params);
    params.push_back(Param(filter.Limit));
    params.push_back(Param(filter.Offset));

    auto rows = db_.Exec(ctx, page_sql, params);
    if (!rows) return Fail(rows.error());
    UserPage page;
    page.Total = *total;
    page.Users.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto user = ReadUser(*rows, r);
        if (!user) return Fail(user.error());
        page.Users.push_back(std::move(*user));
    }
    return page;
}

// Stores the text exactly as given, so the caller must pass the finished hash and not the
// password.
Status UserRepositoryImpl::UpdatePassword(const Context& ctx, const Uuid& id, const std::string& hash) const {
    auto written = record::UpdateColumns(db_, ctx, tables::Users(), id, {{"password_hash", Param(hash)}});
    if (!written) return Fail(written.error());
    return {};
}

}  // namespace kelvora
