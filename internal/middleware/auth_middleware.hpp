#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/read_ahead.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/service/auth_service.hpp"

namespace kelvora {

// The guards: a valid token of an existing, active user, attached to the request's Context as its Caller
// (appcontext/context_info.hpp); the permission codes a route needs, read from that Caller.
class AuthMiddlewareImpl final : public AuthMiddleware {
public:
    explicit AuthMiddlewareImpl(AuthGuardService& auth_service) : auth_service_(auth_service) {}

    HttpContext::Handler RequireAuth() override;
    HttpContext::Handler RequirePermissions(std::vector<std::string> codes) override;

    // plan: the route's memory of its handler's first read (internal/appcontext/read_ahead.hpp).
    void Authenticate(HttpContext& c, ReadAheadPlan& plan);
    static void Authorize(HttpContext& c, const std::vector<std::string>& codes);

private:
    // {"error":"auth_error","message":message,"details":{"entity":"auth_handler"},"code":status}, chain stopped.
    static void sendErrorResponse(HttpContext& c, int status, std::string_view message);

    AuthGuardService& auth_service_;
};

}  // namespace kelvora
