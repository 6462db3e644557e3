#pragma once

#include <string_view>

#include "internal/handler/interfaces.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/util/client_address.hpp"

namespace kelvora {

// POST /auth/login, POST /auth/refresh and GET /auth/profile.
class AuthHandlerImpl final : public AuthHandler {
public:
    // X-Forwarded-For counts only from the trusted proxies.
    explicit AuthHandlerImpl(AuthService& auth_service, TrustedProxies proxies = {})
        : auth_service_(auth_service), proxies_(std::move(proxies)) {}

    void Login(HttpContext& c) override;
    void RefreshToken(HttpContext& c) override;
    void GetProfile(HttpContext& c) override;

private:
    // {"error":"error","message":message,"code":status}
    static void sendErrorResponse(HttpContext& c, int status, std::string_view message);
    // 400 {"error":"validation_error","message":message,"details":{"entity":"auth_handler","error_code":code}}
    static void sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code);
    // A failure of the service, answered through the family's table (auth_handler.cpp).
    static void SendServiceError(HttpContext& c, const Error& err);

    AuthService& auth_service_;
    TrustedProxies proxies_;
};

}  // namespace kelvora
