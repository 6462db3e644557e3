/*
 * Declares role and permission administration as an abstract interface and its single
 * implementation over a repository. Operations that answer with data return a Result, deletions a
 * bare Status. The updates nest an optional inside the Result, which gives callers three outcomes
 * to handle: an error, no such record, or the updated record.
 */
#pragma once

#include <optional>

#include "internal/appcontext/context.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Roles and permissions administration. Errors are the database's, unwrapped.
class RBACService {
public:
    // Virtual, so that an implementation can be destroyed through a pointer to this interface.
    virtual ~RBACService() = default;

    virtual Result<ListPermissionsResponse> ListPermissions(const Context& ctx) const = 0;
    virtual Result<PermissionResponse> CreatePermission(const Context& ctx,
                                                        const CreatePermissionRequest& req) const = 0;
    // nullopt when no permission has the id.
    virtual Result<std::optional<PermissionResponse>> UpdatePermission(const Context& ctx, const Uuid& id,
                                                                       const UpdatePermissionRequest& req) const = 0;
    // Passes on the repository's status as it is, so the repository decides whether an unknown id
    // counts as an error.
    virtual Status DeletePermission(const Context& ctx, const Uuid& id) const = 0;

    // Success guarantees the roles, not their permissions: when those cannot be read, the roles
    // are still listed, with empty permission lists.
    virtual Result<ListRolesResponse> ListRoles(const Context& ctx) const = 0;
    // Success means the role was created. Compare the permissions in the answer with the requested
    // codes to learn whether they were linked.
    virtual Result<RoleWithPermissionsResponse> CreateRole(const Context& ctx, const CreateRoleRequest& req) const = 0;
    // nullopt when no role has the id.
    virtual Result<std::optional<RoleWithPermissionsResponse>> UpdateRole(const Context& ctx, const Uuid& id,
                                                                          const UpdateRoleRequest& req) const = 0;
    virtual Status DeleteRole(const Context& ctx, const Uuid& id) const = 0;
};

// Holds no data beyond the repository reference, and its methods are const, so one instance can
// serve many callers as far as the repository allows it.
class RBACServiceImpl final : public RBACService {
public:
    // Keeps a reference and takes no ownership: the repository must outlive the service.
    explicit RBACServiceImpl(const RBACRepository& repo) : repo_(repo) {}

    Result<ListPermissionsResponse> ListPermissions(const Context& ctx) const override;
    Result<PermissionResponse> CreatePermission(const Context& ctx, const CreatePermissionRequest& req) const override;
    Result<std::optional<PermissionResponse>> UpdatePermission(const Context& ctx, const Uuid& id,
                                                               const UpdatePermissionRequest& req) const override;
    Status DeletePermission(const Context& ctx, const Uuid& id) const override;

    Result<ListRolesResponse> ListRoles(const Context& ctx) const override;
    Result<RoleWithPermissionsResponse> CreateRole(const Context& ctx, const CreateRoleRequest& req) const override;
    Result<std::optional<RoleWithPermissionsResponse>> UpdateRole(const Context& ctx, const Uuid& id,
                                                                  const UpdateRoleRequest& req) const override;
    Status DeleteRole(const Context& ctx, const Uuid& id) const override;

private:
    // The role's permissions for an answer; a failed read shows none.
    std::vector<Permission> PermissionsForAnswer(const Context& ctx, const Uuid& role_id) const;

    const RBACRepository& repo_;
};

}  // namespace kelvora
