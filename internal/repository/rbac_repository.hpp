#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The columns an update writes: every member that holds a value (the empty text included).
struct PermissionChanges {
    std::optional<std::string> Code;
    std::optional<std::string> Description;
};

struct RoleChanges {
    std::optional<std::string> Name;
    std::optional<std::string> Code;
    std::optional<std::string> Description;
};

// Permissions, roles and the links between them, on the shared pool; joins no caller's transaction.
// Errors are the database's, unwrapped.
class RBACRepository {
public:
    RBACRepository(DbExecutor db, const TxManager& tx) : db_(db), tx_(tx) {}

    Status CreatePermission(const Context& ctx, Permission& record) const;
    Status UpdatePermission(const Context& ctx, const Uuid& id, const PermissionChanges& changes) const;
    Status DeletePermission(const Context& ctx, const Uuid& id) const;
    // Ordered "code ASC".
    Result<std::vector<Permission>> ListPermissions(const Context& ctx) const;

    Status CreateRole(const Context& ctx, Role& record) const;
    Status UpdateRole(const Context& ctx, const Uuid& id, const RoleChanges& changes) const;
    Status DeleteRole(const Context& ctx, const Uuid& id) const;
    // Ordered "name ASC".
    Result<std::vector<Role>> ListRoles(const Context& ctx) const;

    // Replaces the role's permissions by those whose code is listed, in one transaction: unknown codes
    // are skipped, a repeated code links once, an empty list clears. When no code matches, the role is
    // left with none and an error is reported.
    Status SetRolePermissionsByCodes(const Context& ctx, const std::vector<std::string>& codes,
                                     const Uuid& role_id) const;
    // The role's permissions in the database's order.
    Result<std::vector<Permission>> GetPermissionsByRoleID(const Context& ctx, const Uuid& role_id) const;
    // The permissions of several roles in one statement; a role without any has no entry.
    Result<std::map<Uuid, std::vector<Permission>>> GetPermissionsByRoleIDs(const Context& ctx,
                                                                            const std::vector<Uuid>& role_ids) const;

private:
    DbExecutor db_;
    const TxManager& tx_;
};

}  // namespace kelvora
