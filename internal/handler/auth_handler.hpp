#pragma once

#include <string_view>

#include "internal/handler/interfaces.hpp"
#include "internal/service/auth_service.hpp"

namespace kelvora {

// POST /auth/login, POST /auth/refresh and GET /auth/profile.
class AuthHandlerImpl final : public AuthHandler {
public:
    explicit AuthHandlerImpl(AuthService& auth_service) : authService_(auth_service) {}

    void Login(HttpContext& c) override;
    void RefreshToken(HttpContext& c) override;
    void GetProfile(HttpContext& c) override;

private:
    // {"error":"error","message":message,"code":status}
    static void sendErrorResponse(HttpContext& c, int status, std::string_view message);
    // 400 {"error":"validation_error","message":message,"details":{"entity":"auth_handler","error_code":code}}
    static void sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code);
    // 503 for an outage, 401 with the error's text otherwise.
    static void sendServiceError(HttpContext& c, const Error& err);

    AuthService& authService_;
};

}  // namespace kelvora
