#pragma once

#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/db/transaction.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora::admin {

// One line of the user listing: current roles and departments only.
struct UserListing {
    std::string Email;
    bool IsActive = false;
    std::string Name;
    std::vector<std::string> RoleCodes;        // ordered by code
    std::vector<std::string> DepartmentCodes;  // ordered by code; a department without one shows its name
    std::string ID;
};

// The writes that the service itself never makes (users, their role and department links, departments,
// roles with their permissions), through the record layer where a table has a descriptor and as
// parameterised statements otherwise. Errors are the database's, unwrapped.
class AdminStore {
public:
    AdminStore(DbExecutor db, const TxManager& tx) : db_(db), tx_(tx) {}

    // The user row and its profile row (full_name = the user's name), in one transaction.
    Status CreateUser(const Context& ctx, User& user) const;
    Status SetActive(const Context& ctx, const Uuid& user_id, bool active) const;

    Result<Role> RoleByCode(const Context& ctx, const std::string& code) const;
    // False when the link was already current (nothing written).
    Result<bool> AddUserRole(const Context& ctx, const Uuid& user_id, const Uuid& role_id) const;
    // Marks current links removed (removed_at); false when there was none.
    Result<bool> RemoveUserRole(const Context& ctx, const Uuid& user_id, const Uuid& role_id) const;

    Result<bool> AddUserDepartment(const Context& ctx, const Uuid& user_id, const Uuid& department_id) const;
    Result<bool> RemoveUserDepartment(const Context& ctx, const Uuid& user_id, const Uuid& department_id) const;

    Status CreateDepartment(const Context& ctx, Department& department) const;

    // The codes among these that no permission has, in the given order.
    Result<std::vector<std::string>> UnknownPermissionCodes(const Context& ctx,
                                                            const std::vector<std::string>& codes) const;
    // The role, the missing permissions (when create_missing) and the links, in one transaction; returns
    // the codes of the permissions it created. With an unknown code and !create_missing nothing is written
    // and the error names the codes.
    Result<std::vector<std::string>> CreateRole(const Context& ctx, Role& role,
                                                const std::vector<std::string>& permission_codes,
                                                bool create_missing) const;

    // Every user, ordered by e-mail.
    Result<std::vector<UserListing>> ListUsers(const Context& ctx) const;

private:
    DbExecutor db_;
    const TxManager& tx_;
};

}  // namespace kelvora::admin
