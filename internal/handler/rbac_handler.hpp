#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/rbac_service.hpp"

namespace kelvora {

// HTTP side of roles and permissions: the plain resource answers, no log lines.
class RBACHandlerImpl final : public RBACHandler {
public:
    explicit RBACHandlerImpl(const RBACService& service) : service_(service) {}

    void ListPermissions(HttpContext& c) override;
    void CreatePermission(HttpContext& c) override;
    void UpdatePermission(HttpContext& c) override;
    void DeletePermission(HttpContext& c) override;
    void ListRoles(HttpContext& c) override;
    void CreateRole(HttpContext& c) override;
    void UpdateRole(HttpContext& c) override;
    void DeleteRole(HttpContext& c) override;

private:
    const RBACService& service_;
};

}  // namespace kelvora
