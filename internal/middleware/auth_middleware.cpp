#include "internal/middleware/auth_middleware.hpp"

#include "internal/appcontext/read_ahead.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"
#include "internal/util/jwt.hpp"

namespace kelvora {

namespace {
// The guard's table for a token whose user could not be confirmed. An outage is not the caller's fault:
// a 401 would sign the client out. The reason of a refusal is not disclosed.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kUnavailable, 503, "Service unavailable"},
    {std::nullopt, 401, "Invalid or expired token"},
};
}  // namespace

void AuthMiddlewareImpl::sendErrorResponse(HttpContext& c, int status, std::string_view message) {
    WriteErrorResponse(
        c, ErrorResponse{"auth_error", std::string(message), json::object{{"entity", "auth_handler"}}, status});
    c.Abort();
}

HttpContext::Handler AuthMiddlewareImpl::RequireAuth() {
    // Each route gets its own guard and so its own memory of the handler's first read.
    return [this, plan = std::make_shared<ReadAheadPlan>()](HttpContext& c) { Authenticate(c, *plan); };
}

HttpContext::Handler AuthMiddlewareImpl::RequirePermissions(std::vector<std::string> codes) {
    return [codes = std::move(codes)](HttpContext& c) { Authorize(c, codes); };
}

void AuthMiddlewareImpl::Authenticate(HttpContext& c, ReadAheadPlan& plan) {
    auto token = BearerToken(c.HeaderOr("Authorization"));
    if (!token) {
        logger::FromContext(c).Error("AuthMiddleware::RequireAuth -> Missing authorization token");
        sendErrorResponse(c, 401, "Authorization token is required");
        return;
    }
    // The look-up runs to its end even when the client goes away (a cancelled look-up would be logged as
    // an outage). The handler's first read may go with it.
    auto ahead = std::make_shared<ReadAhead>(plan);
    auto user = auth_service_.AuthenticateToken(WithReadAhead(Context::Background(), ahead), *token);
    if (!user) {
        const bool outage = user.error().kind() == ErrorKind::kUnavailable;
        logger::FromContext(c)
            .WithError(user.error())
            .Error(outage ? "AuthMiddleware::RequireAuth -> User lookup failed"
                          : "AuthMiddleware::RequireAuth -> Invalid token");
        const ErrorAnswer answer = AnswerFor(kStatuses, user.error());
        sendErrorResponse(c, answer.status, answer.text);
        return;
    }
    c.SetCtx(WithCaller(WithReadAhead(c.Ctx(), std::move(ahead)),
                        Caller{.UserID = user->ID,
                               .DepartmentID = user->DepartmentID.value_or(kNilUuid),
                               .Permissions = std::move(user->Permissions),
                               .TokenExpiresAt = user->ExpiresAt}));
    logger::FromContext(c).Infof("AuthMiddleware::RequireAuth -> User authenticated: {}", user->Email);
    c.Next();
}

void AuthMiddlewareImpl::Authorize(HttpContext& c, const std::vector<std::string>& codes) {
    auto caller = CallerOf(c.Ctx());
    if (!caller) {
        sendErrorResponse(c, 401, "Authentication required");
        return;
    }
    for (const auto& code : codes) {
        if (!(*caller)->Has(code)) {
            sendErrorResponse(c, 403, "Insufficient permissions");
            return;
        }
    }
    c.Next();
}

}  // namespace kelvora
