/*
 * Answers list, create, update and delete requests for permissions and roles. Each method hands a
 * resource:: template the HTTP context and a lambda that calls the matching service method with
 * the request context, and the template receives the service's result. The handler keeps no state
 * between requests beyond the reference to the service.
 */
#include "internal/handler/rbac_handler.hpp"

#include "internal/http/response.hpp"

namespace kelvora {

void RBACHandlerImpl::ListPermissions(HttpContext& c) {
    resource::List(c, [&] { return service_.ListPermissions(c.Ctx()); });
}
void RBACHandlerImpl::CreatePermission(HttpContext& c) {
    resource::Create<CreatePermissionRequest>(c,
                                              [&](const auto& req) { return service_.CreatePermission(c.Ctx(), req); });
}
// An unknown id answers 200 with data null.
void RBACHandlerImpl::UpdatePermission(HttpContext& c) {
    resource::Update<UpdatePermissionRequest>(
        c, [&](const Uuid& id, const auto& req) { return service_.UpdatePermission(c.Ctx(), id, req); });
}
void RBACHandlerImpl::DeletePermission(HttpContext& c) {
    resource::Delete(c, [&](const Uuid& id) { return service_.DeletePermission(c.Ctx(), id); });
}

void RBACHandlerImpl::ListRoles(HttpContext& c) {
    resource::List(c, [&] { return service_.ListRoles(c.Ctx()); });
}
void RBACHandlerImpl::CreateRole(HttpContext& c) {
    // The request type is given explicitly because the lambda's auto parameter does not reveal it;
    // the delete routes take only an id and need none.
    resource::Create<CreateRoleRequest>(c, [&](const auto& req) { return service_.CreateRole(c.Ctx(), req); });
}
void RBACHandlerImpl::UpdateRole(HttpContext& c) {
    resource::Update<UpdateRoleRequest>(
        c, [&](const Uuid& id, const auto& req) { return service_.UpdateRole(c.Ctx(), id, req); });
}
void RBACHandlerImpl::DeleteRole(HttpContext& c) {
    resource::Delete(c, [&](const Uuid& id) { return service_.DeleteRole(c.Ctx(), id); });
}

}  // namespace kelvora
