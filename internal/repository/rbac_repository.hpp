#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/db/transaction.hpp"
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

// Permissions, roles and the links between them. Errors are the database's, unwrapped.
class RBACRepository {
public:
    virtual ~RBACRepository() = default;

    virtual Status CreatePermission(const Context& ctx, Permission& record) const = 0;
    virtual Status UpdatePermission(const Context& ctx, const Uuid& id, const PermissionChanges& changes) const = 0;
    virtual Status DeletePermission(const Context& ctx, const Uuid& id) const = 0;
    // Ordered "code ASC".
    virtual Result<std::vector<Permission>> ListPermissions(const Context& ctx) const = 0;

    virtual Status CreateRole(const Context& ctx, Role& record) const = 0;
    virtual Status UpdateRole(const Context& ctx, const Uuid& id, const RoleChanges& changes) const = 0;
    virtual Status DeleteRole(const Context& ctx, const Uuid& id) const = 0;
    // Ordered "name ASC".
    virtual Result<std::vector<Role>> ListRoles(const Context& ctx) const = 0;

    // Replaces the role's permissions by those whose code is listed, in one transaction: unknown codes
    // are skipped, a repeated code links once, an empty list clears. When no code matches, the role is
    // left with none and an error is reported.
    virtual Status SetRolePermissionsByCodes(const Context& ctx, const std::vector<std::string>& codes,
                                             const Uuid& role_id) const = 0;
    // The role's permissions in the database's order.
    virtual Result<std::vector<Permission>> GetPermissionsByRoleID(const Context& ctx, const Uuid& role_id) const = 0;
    // The permissions of several roles in one statement; a role without any has no entry.
    virtual Result<std::map<Uuid, std::vector<Permission>>> GetPermissionsByRoleIDs(
        const Context& ctx, const std::vector<Uuid>& role_ids) const = 0;
};

class RBACRepositoryImpl final : public RBACRepository {
public:
    RBACRepositoryImpl(DbExecutor db, const TxManager& tx) : db_(db), tx_(tx) {}

    Status CreatePermission(const Context& ctx, Permission& record) const override;
    Status UpdatePermission(const Context& ctx, const Uuid& id, const PermissionChanges& changes) const override;
    Status DeletePermission(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<Permission>> ListPermissions(const Context& ctx) const override;
    Status CreateRole(const Context& ctx, Role& record) const override;
    Status UpdateRole(const Context& ctx, const Uuid& id, const RoleChanges& changes) const override;
    Status DeleteRole(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<Role>> ListRoles(const Context& ctx) const override;
    Status SetRolePermissionsByCodes(const Context& ctx, const std::vector<std::string>& codes,
                                     const Uuid& role_id) const override;
    Result<std::vector<Permission>> GetPermissionsByRoleID(const Context& ctx, const Uuid& role_id) const override;
    Result<std::map<Uuid, std::vector<Permission>>> GetPermissionsByRoleIDs(
        const Context& ctx, const std::vector<Uuid>& role_ids) const override;

private:
    DbExecutor db_;
    const TxManager& tx_;
};

}  // namespace kelvora
