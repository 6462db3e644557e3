#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/contract/auth.hpp"
#include "internal/contract/user.hpp"
#include "internal/metrics/sign_in_metrics.hpp"
#include "internal/processor/bcrypt_pool.hpp"
#include "internal/processor/signin_throttle.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Errors of this service have kind kUnauthorized, except kUnavailable when the user could not be read
// for another reason than its absence (the database is down) or when password checks are at capacity:
// callers must not treat that as a sign-out; and kThrottled when sign-in attempts are throttled.

// What the authentication endpoints use.
class AuthService {
public:
    virtual ~AuthService() = default;
    virtual Result<LoginResponse> Login(const Context& ctx, const LoginRequest& request) = 0;
    virtual Result<LoginResponse> RefreshToken(const Context& ctx, std::string_view token) = 0;
    virtual Result<UserResponse> ValidateToken(std::string_view token) = 0;
};

// The role and permission codes a token carries.
struct TokenAccess {
    std::vector<std::string> Roles;
    std::vector<std::string> Permissions;
};

// The caller a guard admits.
struct AuthenticatedUser {
    Uuid ID{};
    std::string Email;
    std::optional<Uuid> DepartmentID;      // the first department, none without one
    std::vector<std::string> Permissions;  // the codes the token carries
    std::optional<Time> ExpiresAt;         // the token's exp
};

// What the guards use.
class AuthGuardService {
public:
    virtual ~AuthGuardService() = default;
    // ValidateToken's checks and errors (signature, time claims, a fresh look-up of an existing, active
    // user), reading only what the guard attaches; the token is verified once for all of it. The look-up
    // runs under ctx.
    virtual Result<AuthenticatedUser> AuthenticateToken(const Context& ctx, std::string_view token) = 0;
};

// What protects sign-in from guessing and from crowding out other requests; either may be absent.
struct SigninProtection {
    SigninThrottle* throttle = nullptr;  // kThrottled refusals
    BcryptPool* bcrypt = nullptr;        // without it the check runs on the caller's thread
};

class AuthServiceImpl final : public AuthService, public AuthGuardService {
public:
    // sign_in_metrics, when set, counts the outcome of every Login.
    AuthServiceImpl(UserProcessor& user_processor, std::string jwt_secret, std::chrono::seconds token_ttl,
                    SigninProtection protection = {}, SignInMetrics* sign_in_metrics = nullptr)
        : user_processor_(user_processor),
          jwt_secret_(std::move(jwt_secret)),
          token_ttl_(token_ttl),
          protection_(protection),
          sign_in_metrics_(sign_in_metrics) {}

    Result<LoginResponse> Login(const Context& ctx, const LoginRequest& request) override;
    Result<LoginResponse> RefreshToken(const Context& ctx, std::string_view token) override;
    Result<UserResponse> ValidateToken(std::string_view token) override;
    Result<AuthenticatedUser> AuthenticateToken(const Context& ctx, std::string_view token) override;
    // The roles and permissions a valid token carries.
    Result<TokenAccess> ExtractAccess(std::string_view token);

    struct IssuedToken {
        std::string token;
        Time expires_at;
    };
    Result<IssuedToken> generateToken(const UserResponse& user, const std::vector<RoleResponse>* roles,
                                      const std::vector<std::string>* permissions) const;
    Result<Claims> parseToken(std::string_view token) const;

private:
    // The user id a valid token names.
    // The user a valid token names; its claims go to `claims` when given.
    Result<Uuid> TokenUserID(std::string_view token, Claims* claims = nullptr) const;
    // The token's user as it is now: its look-up, then the active check.
    Result<UserResponse> CurrentUser(const Context& ctx, std::string_view token);
    // Login without the outcome count.
    Result<LoginResponse> CheckCredentials(const Context& ctx, const LoginRequest& request);
    // Roles, permissions and a new token for a user who has proven who they are.
    Result<LoginResponse> Issue(const Context& ctx, UserResponse user);

    UserProcessor& user_processor_;
    std::string jwt_secret_;
    std::chrono::seconds token_ttl_;
    SigninProtection protection_;
    SignInMetrics* sign_in_metrics_;
};

inline constexpr std::chrono::seconds kTokenTTL = std::chrono::hours(24);

}  // namespace kelvora
