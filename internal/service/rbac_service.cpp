/*
 * Serves role and permission administration by calling the repository and reshaping its records
 * into response objects. A failed repository call ends the method with the repository's own error,
 * except where permissions only decorate a role: linking them or reading them may fail without
 * failing the answer. Updates write first, then list the stored records again and pick out the one
 * with the id, so the answer shows what is stored rather than what was asked for. The service
 * keeps no state of its own besides the repository reference.
 */
#include "internal/service/rbac_service.hpp"

#include <algorithm>

namespace kelvora {

namespace {

// The braces fill the response by position, so this order has to follow that of
// PermissionResponse.
PermissionResponse ToResponse(const Permission& p) {
    return {UuidText(p.ID), p.Code, p.Description, p.CreatedAt, p.UpdatedAt};
}

std::vector<PermissionResponse> ToResponses(const std::vector<Permission>& permissions) {
    std::vector<PermissionResponse> out;
    out.reserve(permissions.size());
    for (const auto& p : permissions) out.push_back(ToResponse(p));
    return out;
}

// The permissions come in separately because callers fetch them with a repository call of their
// own, which may have failed and left them empty.
RoleWithPermissionsResponse ToResponse(const Role& r, const std::vector<Permission>& permissions) {
    return {UuidText(r.ID), r.Name, r.Code, r.Description, ToResponses(permissions), r.CreatedAt, r.UpdatedAt};
}

// Linear search by ID. The pointer refers into the given vector, so it is valid only while that
// vector lives unchanged; null means no record has the id.
template <class T>
const T* FindById(const std::vector<T>& records, const Uuid& id) {
    auto it = std::find_if(records.begin(), records.end(), [&](const T& r) { return r.ID == id; });
    return it == records.end() ? nullptr : &*it;
}

}  // namespace

Result<ListPermissionsResponse> RBACServiceImpl::ListPermissions(const Context& ctx) const {
    auto permissions = repo_.ListPermissions(ctx);
    if (!permissions) return Fail(permissions.error());
    return ListPermissionsResponse{ToResponses(*permissions)};
}

Result<PermissionResponse> RBACServiceImpl::CreatePermission(const Context& ctx,
                                                             const CreatePermissionRequest& req) const {
    Permission record;
    record.Code = req.Code;
    // An omitted description is stored as empty text, so the two cases look the same afterwards.
    record.Description = req.Description.value_or("");
    // The same record is turned into the answer without a second read, so its ID and timestamps
    // are those it holds when this call returns.
    if (auto s = repo_.CreatePermission(ctx, record); !s) return Fail(s.error());
    return ToResponse(record);
}

Result<std::optional<PermissionResponse>> RBACServiceImpl::UpdatePermission(const Context& ctx, const Uuid& id,
                                                                            const UpdatePermissionRequest& req) const {
    // The request's fields are handed over as they came, with no default filled in as creation
    // does for the description.
    const PermissionChanges changes{.Code = req.Code, .Description = req.Description};
    if (auto s = repo_.UpdatePermission(ctx, id, changes); !s) {
        return Fail(s.error());
    }
    // The update returns only a status, so the record is looked up in a fresh list. If this read
    // fails, the caller gets an error although the update itself succeeded.
    auto permissions = repo_.ListPermissions(ctx);
    if (!permissions) return Fail(permissions.error());
    const Permission* stored = FindById(*permissions, id);
    // A successful result holding nullopt, which callers can tell apart from an error.
    if (stored == nullptr) return std::optional<PermissionResponse>();
    return std::optional<PermissionResponse>(ToResponse(*stored));
}

Status RBACServiceImpl::DeletePermission(const Context& ctx, const Uuid& id) const {
    return repo_.DeletePermission(ctx, id);
}

std::vector<Permission> RBACServiceImpl::PermissionsForAnswer(const Context& ctx, const Uuid& role_id) const {
    auto permissions = repo_.GetPermissionsByRoleID(ctx, role_id);
    // A failed read and a role without permissions both give an empty vector; callers cannot tell
    // them apart.
    return permissions ? std::move(*permissions) : std::vector<Permission>{};
}

Result<ListRolesResponse> RBACServiceImpl::ListRoles(const Context& ctx) const {
    auto roles = repo_.ListRoles(ctx);
    if (!roles) return Fail(roles.error());
    std::vector<Uuid> ids;
    ids.reserve(roles->size());
    for (const auto& r : *roles) ids.push_back(r.ID);
    // One read for the permissions of all listed roles; when it fails every role shows none.
    auto by_role = repo_.GetPermissionsByRoleIDs(ctx, ids);
    ListRolesResponse out;
    out.Roles.reserve(roles->size());
    // Shared empty list for roles without an entry. Being static, it outlives each pointer taken
    // to it, and pointing at it or into the map avoids copying a vector per role.
    static const std::vector<Permission> kNone;
    for (const auto& r : *roles) {
        const std::vector<Permission>* permissions = &kNone;
        if (by_role) {
            if (auto it = by_role->find(r.ID); it != by_role->end()) permissions = &it->second;
        }
        out.Roles.push_back(ToResponse(r, *permissions));
    }
    return out;
}

Result<RoleWithPermissionsResponse> RBACServiceImpl::CreateRole(const Context& ctx,
                                                                const CreateRoleRequest& req) const {
    Role record;
    record.Name = req.Name;
    record.Code = req.Code;
    record.Description = req.Description.value_or("");
    // The linking and the read-back below both use record.ID as it stands after this call, so
    // neither may move above it.
    if (auto s = repo_.CreateRole(ctx, record); !s) return Fail(s.error());
    // The role stays created whatever the linking does; the answer shows what was linked.
    if (req.PermissionCodes && !req.PermissionCodes->empty()) {
        (void)repo_.SetRolePermissionsByCodes(ctx, *req.PermissionCodes, record.ID);
    }
    return ToResponse(record, PermissionsForAnswer(ctx, record.ID));
}

Result<std::optional<RoleWithPermissionsResponse>> RBACServiceImpl::UpdateRole(const Context& ctx, const Uuid& id,
                                                                               const UpdateRoleRequest& req) const {
    const RoleChanges changes{.Name = req.Name, .Code = req.Code, .Description = req.Description};
    if (auto s = repo_.UpdateRole(ctx, id, changes); !s) {
        return Fail(s.error());
    }
    // A list, even an empty one, replaces the permissions; its failure shows in the answer only.
    if (req.PermissionCodes) (void)repo_.SetRolePermissionsByCodes(ctx, *req.PermissionCodes, id);
    // Read after the replacement, so the answer carries the links as they now stand, including
    // when the request named no permissions.
    std::vector<Permission> permissions = PermissionsForAnswer(ctx, id);
    auto roles = repo_.ListRoles(ctx);
    // Unlike the permission read, a failure here is reported, even though the role's changes have
    // already gone through.
    if (!roles) return Fail(roles.error());
    const Role* stored = FindById(*roles, id);
    if (stored == nullptr) return std::optional<RoleWithPermissionsResponse>();
    return std::optional<RoleWithPermissionsResponse>(ToResponse(*stored, permissions));
}

Status RBACServiceImpl::DeleteRole(const Context& ctx, const Uuid& id) const { return repo_.DeleteRole(ctx, id); }

}  // namespace kelvora
