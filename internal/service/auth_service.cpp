#include "internal/service/auth_service.hpp"

#include "internal/appcontext/context_info.hpp"
#include "internal/transformer/user_transformer.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/password.hpp"

namespace kelvora {

namespace {
Error Unauthorized(std::string message) { return Error(ErrorKind::kUnauthorized, std::move(message)); }

constexpr std::string_view kInvalidCredentials = "invalid credentials";
constexpr std::string_view kDeactivated = "user account is deactivated";

// A failed user look-up: an absent user stays an authentication failure, anything else is an outage.
Error LookupFailure(const Error& e) {
    if (e.IsNotFound()) return Unauthorized(e.message());
    return Error(ErrorKind::kUnavailable, e.message());
}

std::int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
}  // namespace

Result<AuthServiceImpl::IssuedToken> AuthServiceImpl::generateToken(const UserResponse& user,
                                                                    const std::vector<RoleResponse>* roles,
                                                                    const std::vector<std::string>* permissions) const {
    const Time issued = Now();
    const Time expires = issued + token_ttl_;
    Claims claims;
    claims.UserID = UuidText(user.ID);
    claims.Email = user.Email;
    if (roles != nullptr) {
        claims.Roles.reserve(roles->size());
        for (const auto& r : *roles) claims.Roles.push_back(r.Code);
    }
    if (permissions != nullptr) claims.Permissions = *permissions;
    claims.Issuer = std::string(kTokenIssuer);
    claims.Subject = claims.UserID;
    claims.ExpiresAt = UnixSeconds(expires);
    const std::int64_t now = UnixSeconds(Now());
    claims.NotBefore = now;
    claims.IssuedAt = now;
    auto token = SignHS256(claims.ToJson(), jwt_secret_);
    if (!token) return Fail(token.error());
    return IssuedToken{std::move(*token), expires};
}

Result<Claims> AuthServiceImpl::parseToken(std::string_view token) const {
    auto claims = VerifyToken(token, jwt_secret_, Now());
    if (!claims) return Fail(claims.error());
    return Claims::FromJson(*claims);
}

Result<Uuid> AuthServiceImpl::TokenUserID(std::string_view token, Claims* claims_out) const {
    auto claims = parseToken(token);
    if (!claims) return Fail(Unauthorized(claims.error().Wrap("invalid token").message()));
    auto id = ParseUuid(claims->UserID);
    if (!id) return Fail(Unauthorized(Error::NotFound().Wrap("user not found").message()));
    if (claims_out != nullptr) *claims_out = std::move(*claims);
    return *id;
}

Result<UserResponse> AuthServiceImpl::CurrentUser(const Context& ctx, std::string_view token) {
    auto id = TokenUserID(token);
    if (!id) return Fail(id.error());
    auto user = user_processor_.GetUserByID(ctx, *id);
    if (!user) return Fail(LookupFailure(user.error()));
    if (!user->IsActive) return Fail(Unauthorized(std::string(kDeactivated)));
    return user;
}

Result<LoginResponse> AuthServiceImpl::Issue(const Context& ctx, UserResponse user) {
    // Sign-in goes on without the lists when they cannot be read.
    auto roles = user_processor_.GetUserRoles(ctx, user.ID);
    auto permissions = user_processor_.GetUserPermissionCodes(ctx, user.ID);
    auto issued = generateToken(user, roles ? &*roles : nullptr, permissions ? &*permissions : nullptr);
    if (!issued) return Fail(Unauthorized(issued.error().Wrap("failed to generate token").message()));
    LoginResponse response;
    response.Token = std::move(issued->token);
    response.ExpiresAt = issued->expires_at;
    response.Departments = user.Departments;
    response.User = std::move(user);
    if (roles) response.Roles = std::move(*roles);
    if (permissions) response.Permissions = std::move(*permissions);
    return response;
}

Result<LoginResponse> AuthServiceImpl::Login(const Context& ctx, const LoginRequest& request) {
    auto result = CheckCredentials(ctx, request);
    if (sign_in_metrics_ != nullptr) {
        // An unreachable database is no verdict on the credentials, so it is not counted as a failure.
        if (result) {
            sign_in_metrics_->Succeeded();
        } else if (result.error().kind() == ErrorKind::kUnauthorized) {
            sign_in_metrics_->Failed();
        } else if (result.error().kind() == ErrorKind::kThrottled) {
            sign_in_metrics_->Throttled();
        }
    }
    return result;
}

Result<LoginResponse> AuthServiceImpl::CheckCredentials(const Context& ctx, const LoginRequest& request) {
    // The slot comes first: a flood of sign-ins is refused before it costs a statement.
    std::optional<BcryptPool::Ticket> ticket;
    if (protection_.bcrypt != nullptr) {
        ticket = protection_.bcrypt->TryAcquire();
        if (!ticket) return Fail(Error::Unavailable("password checks are at capacity"));
    }
    // Decided before the user is looked up, so a refusal takes the same time for every address.
    std::optional<SigninThrottle::Admission> admission;
    if (protection_.throttle != nullptr) {
        auto admitted =
            protection_.throttle->Admit(ctx, request.Email, appcontext::Lookup(ctx, appcontext::kClientAddress));
        if (!admitted) return Fail(admitted.error());
        admission = std::move(*admitted);
    }
    auto check = [&](std::string_view hash, std::string_view password) -> std::optional<bool> {
        return ticket ? ticket->Check(ctx, hash, password) : CheckPassword(hash, password);
    };
    // The reservation's end is written even when the client has gone meanwhile: hanging up must neither make
    // guesses free nor keep a slot.
    auto refuse = [&]() -> Result<LoginResponse> {
        if (admission) {
            if (auto recorded = protection_.throttle->RecordFailure(Context::Background(), *admission); !recorded) {
                return Fail(recorded.error());
            }
        }
        return Fail(Unauthorized(std::string(kInvalidCredentials)));
    };
    auto undecided = [&](Error e) -> Result<LoginResponse> {
        if (admission) (void)protection_.throttle->Release(Context::Background(), *admission);
        return Fail(std::move(e));
    };

    auto entity = user_processor_.GetUserEntityByEmail(ctx, request.Email);
    if (!entity) {
        if (!entity.error().IsNotFound()) return undecided(LookupFailure(entity.error()));
        // As long as a real check, so the answer's timing does not tell whether the address exists.
        if (!check(DummyPasswordHash(), request.Password)) return undecided(Error::Cancelled());
        return refuse();
    }
    // The password first: without it, nobody learns whether the account is deactivated.
    const auto matches = check(entity->PasswordHash, request.Password);
    if (!matches) return undecided(Error::Cancelled());
    if (!*matches) return refuse();
    ticket.reset();
    // A failed reset leaves a back-off that the next success clears (and a reservation that expires); it does not
    // undo this sign-in.
    if (admission) (void)protection_.throttle->RecordSuccess(Context::Background(), *admission);
    if (!entity->IsActive) return Fail(Unauthorized(std::string(kDeactivated)));
    return Issue(ctx, EntityToContract(*entity));
}

Result<LoginResponse> AuthServiceImpl::RefreshToken(const Context& ctx, std::string_view token) {
    auto user = CurrentUser(ctx, token);
    if (!user) return Fail(user.error());
    return Issue(ctx, std::move(*user));
}

Result<UserResponse> AuthServiceImpl::ValidateToken(std::string_view token) {
    // A context of its own: the look-up neither ends with the request nor sees its values.
    return CurrentUser(Context::Background(), token);
}

Result<AuthenticatedUser> AuthServiceImpl::AuthenticateToken(const Context& ctx, std::string_view token) {
    Claims claims;
    auto id = TokenUserID(token, &claims);
    if (!id) return Fail(id.error());
    auto caller = user_processor_.GetCallerByID(ctx, *id);
    if (!caller) return Fail(LookupFailure(caller.error()));
    if (!caller->IsActive) return Fail(Unauthorized(std::string(kDeactivated)));
    return AuthenticatedUser{
        caller->ID, std::move(caller->Email), caller->FirstDepartmentID,
        std::move(claims.Permissions).value_or(std::vector<std::string>{}),
        claims.ExpiresAt > 0 ? std::optional<Time>(std::chrono::seconds(claims.ExpiresAt)) : std::nullopt};
}

Result<TokenAccess> AuthServiceImpl::ExtractAccess(std::string_view token) {
    auto claims = parseToken(token);
    if (!claims) return Fail(claims.error());
    TokenAccess access;
    access.Roles = std::move(claims->Roles);
    if (claims->Permissions) access.Permissions = std::move(*claims->Permissions);
    return access;
}

}  // namespace kelvora
