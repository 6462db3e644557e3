/*
 * Turns the three auth requests into service calls and writes their JSON answers. Login checks the
 * body first and answers 400 itself. RefreshToken and GetProfile take their token from the
 * Authorization header and answer 401 without calling the service when there is none. A failure
 * the service reports goes through SendServiceError, where kStatuses picks the status. Each
 * failure path writes its answer and returns, so a request is answered once.
 */
#include "internal/handler/auth_handler.hpp"

#include "internal/constants/http_error_map.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"
#include "internal/util/ascii.hpp"
#include "internal/util/jwt.hpp"
#include "internal/validator/user_validator.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kTokenRequired = "Token is required";

// The auth family's table. A database outage or a full password-check queue is no reason for a client
// to drop its session (503); a throttled attempt waits (429, with Retry-After); every other failure is 401.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kUnavailable, 503, "Service unavailable"},
    {ErrorKind::kThrottled, 429},
    {std::nullopt, 401},
};
}  // namespace

void AuthHandlerImpl::sendErrorResponse(HttpContext& c, int status, std::string_view message) {
    WriteErrorResponse(c, ErrorResponse{"error", std::string(message), {}, status});
}

void AuthHandlerImpl::sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code) {
    json::object details{{"error_code", code}, {"entity", "auth_handler"}};
    WriteErrorResponse(c, ErrorResponse{"validation_error", std::string(message), std::move(details), 400});
}

// Runs SetRetryAfter for every failure and before the answer is written, since a header has to be
// in place before the response goes out. The table then decides the rest: a kThrottled error finds
// its own row and gets 429, while a kind without a row falls to the last one, which names no kind.
void AuthHandlerImpl::SendServiceError(HttpContext& c, const Error& err) {
    SetRetryAfter(c, err);
    const ErrorAnswer answer = AnswerFor(kStatuses, err);
    sendErrorResponse(c, answer.status, answer.text);
}

void AuthHandlerImpl::Login(HttpContext& c) {
    auto request = DecodeJsonBody<LoginRequest>(c.Body());
    if (!request) {
        logger::FromContext(c).WithError(request.error()).Error("AuthHandler::Login -> request binding failed");
        sendValidationErrorResponse(c, "Invalid request body", kCodeInvalidRequest);
        return;
    }
    // The fields are checked in order and the first blank one ends the request, so a body with
    // both blank gets only the email message.
    if (IsBlank(request->Email)) {
        logger::FromContext(c).Error("AuthHandler::Login -> email is required");
        sendValidationErrorResponse(c, "Email is required", kCodeInvalidRequest);
        return;
    }
    if (IsBlank(request->Password)) {
        logger::FromContext(c).Error("AuthHandler::Login -> password is required");
        sendValidationErrorResponse(c, "Password is required", kCodeInvalidRequest);
        return;
    }
    // A request may carry the header more than once, in any letter case, so every occurrence is
    // collected in the order the headers are stored. The entries are views without a copy of the
    // text, valid only while the request's headers stay unchanged.
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : c.Request().headers) {
        if (EqualsIgnoreCase(name, "X-Forwarded-For")) forwarded.emplace_back(value);
    }
    // The address reaches the service through the context, so it has to be stored before c.Ctx()
    // is read for the Login call below. Set afterwards, the service would work with a context that
    // lacks it.
    c.SetCtx(appcontext::WithValue(c.Ctx(), appcontext::kClientAddress,
                                   ClientAddress(c.Request().remote_address, forwarded, proxies_)));
    auto response = auth_service_.Login(c.Ctx(), *request);
    if (!response) {
        logger::FromContext(c).WithError(response.error()).Error("AuthHandler::Login -> Failed to login");
        SendServiceError(c, response.error());
        return;
    }
    logger::FromContext(c).Infof("AuthHandler::Login -> Successfully logged in user = {}", response->User.Email);
    HandleResponse(c, SuccessEnvelope(response->ToJson()));
}

void AuthHandlerImpl::RefreshToken(HttpContext& c) {
    auto token = BearerToken(c.HeaderOr("Authorization"));
    if (!token) {
        logger::FromContext(c).Error("AuthHandler::RefreshToken -> token is required");
        sendErrorResponse(c, 401, kTokenRequired);
        return;
    }
    auto response = auth_service_.RefreshToken(c.Ctx(), *token);
    if (!response) {
        logger::FromContext(c)
            .WithError(response.error())
            .Error("AuthHandler::RefreshToken -> Failed to refresh token");
        SendServiceError(c, response.error());
        return;
    }
    logger::FromContext(c).Infof("AuthHandler::RefreshToken -> Successfully refreshed token for user = {}",
                                 response->User.Email);
    // Written as it is, without the SuccessEnvelope that Login puts around its response; wrapping
    // it here would change the body that clients parse.
    WriteJson(c, 200, response->ToJson());
}

void AuthHandlerImpl::GetProfile(HttpContext& c) {
    auto token = BearerToken(c.HeaderOr("Authorization"));
    if (!token) {
        logger::FromContext(c).Error("AuthHandler::GetProfile -> token is required");
        sendErrorResponse(c, 401, kTokenRequired);
        return;
    }
    // The user in the answer is the one the token check returns; no second call loads it. A
    // failure goes through the same table, so an outage here is a 503 and not a 401.
    auto user = auth_service_.ValidateToken(*token);
    if (!user) {
        logger::FromContext(c).WithError(user.error()).Error("AuthHandler::GetProfile -> Failed to get profile");
        SendServiceError(c, user.error());
        return;
    }
    logger::FromContext(c).Infof("AuthHandler::GetProfile -> Successfully retrieved profile for user = {}",
                                 user->Email);
    WriteJson(c, 200, SuccessResponse{"success get user profile", user->ToJson()}.ToJson());
}

}  // namespace kelvora
