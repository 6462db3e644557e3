/*
 * Serves the user directory, the caller's own profile and password changes. A request is read into
 * a typed value, checked by the validator on the routes that use it, and handed to the user
 * service; a failure at any step is answered at once and ends the method. Service failures go
 * through SendServiceError and its status table, while bad input goes through
 * sendValidationErrorResponse. The two query helpers outside the anonymous namespace are declared
 * in the header, so other code can call them as well.
 */
#include "internal/handler/user_handler.hpp"

#include "internal/constants/http_error_map.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"
#include "internal/util/decimal.hpp"

namespace kelvora {

namespace {
// The default replaces a limit that is absent, unreadable or not positive; the maximum caps one
// that is too large.
constexpr std::int64_t kDefaultMentionLimit = 50;
constexpr std::int64_t kMaxMentionLimit = 100;

// The user family's table: an outage or a full password-check queue is 503 without details, a throttled
// password check waits (429, with Retry-After), every other failure of the service 500 with its text.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kUnavailable, 503, "Service unavailable"}, {ErrorKind::kThrottled, 429}, {std::nullopt, 500}};

// Builds the detailed parse failure for the log; the client is sent a shorter fixed text instead.
Error InvalidUuid(std::string_view text) { return Error::Validation(UuidParseFailure(text), kCodeInvalidField); }

Error ValidationError(const ValidationResult& v) { return Error::Validation(v.Message, v.Code); }

}  // namespace

std::optional<bool> ParseBoolText(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
        return false;
    // Other spellings, such as "yes" or "tRUE", end here. For is_active that leaves the filter
    // unset, which is not the same as false.
    return std::nullopt;
}

ListUsersRequest ReadListUsersQuery(const HttpContext& c) {
    ListUsersRequest request;
    // Text that does not parse is ignored and the request keeps its default page. The range is not
    // checked here; ListUsers passes the result to the validator.
    if (auto page = c.NonEmptyQuery("page")) {
        if (auto v = ParseDecimalInt(*page)) request.Page = *v;
    }
    if (auto limit = c.NonEmptyQuery("limit")) {
        if (auto v = ParseDecimalInt(*limit)) request.Limit = *v;
    }
    request.Role = c.NonEmptyQuery("role");
    request.RoleCode = c.NonEmptyQuery("role_code");
    // role stands in for role_code when that is absent: role=a alone sets both fields to "a",
    // while role=a&role_code=b keeps "a" and "b" apart.
    if (!request.RoleCode && request.Role) request.RoleCode = request.Role;
    request.Search = c.NonEmptyQuery("search");
    if (auto active = c.NonEmptyQuery("is_active")) request.IsActive = ParseBoolText(*active);
    return request;
}

void UserHandlerImpl::sendErrorResponse(HttpContext& c, int status, std::string_view message) {
    WriteErrorText(c, status, message);
}

void UserHandlerImpl::sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code) {
    WriteValidationText(c, message, code, "user_validator");
}

void UserHandlerImpl::SendServiceError(HttpContext& c, const Error& err) {
    // The header must be in place before the answer is written below.
    SetRetryAfter(c, err);
    const ErrorAnswer answer = AnswerFor(kStatuses, err);
    sendErrorResponse(c, answer.status, answer.text);
}

void UserHandlerImpl::ListUsers(HttpContext& c) {
    const ListUsersRequest request = ReadListUsersQuery(c);
    // The validator's own message and code go to the client, and the service is not called.
    if (auto v = validator_.ValidateListUsersRequest(request); !v.ok()) {
        logger::FromContext(c)
            .WithError(ValidationError(v))
            .Error("UserHandler::ListUsers -> request validation failed");
        sendValidationErrorResponse(c, v.Message, v.Code);
        return;
    }
    auto response = user_service_.ListUsers(c.Ctx(), request);
    if (!response) {
        logger::FromContext(c)
            .WithError(response.error())
            .Error("UserHandler::ListUsers -> Failed to list users from service");
        SendServiceError(c, response.error());
        return;
    }
    json::value data = response->ToJson();
    // Formatting the whole page of users is costly, so it is done only when the info level is on.
    if (logger::Enabled(logger::Level::kInfo)) {
        logger::FromContext(c).Infof("UserHandler::ListUsers -> Successfully listed users = {}", FormatRecord(data));
    }
    // data is moved away here, so the log line that reads it has to stay above.
    WriteResponse(c, SuccessEnvelope(std::move(data)), 200);
}

void UserHandlerImpl::GetActiveUsersForMention(HttpContext& c) {
    std::optional<std::string> search = c.NonEmptyQuery("search");
    std::int64_t limit = kDefaultMentionLimit;
    if (auto text = c.Query("limit")) {
        auto v = ParseDecimalInt(*text);
        // With the cap below, abc, 0 and -5 all give 50, 20 stays 20, and 500 becomes 100.
        limit = v && *v > 0 ? *v : kDefaultMentionLimit;
    }
    if (limit > kMaxMentionLimit) limit = kMaxMentionLimit;
    auto users = user_service_.GetActiveUsersForMention(c.Ctx(), search, limit);
    if (!users) {
        logger::FromContext(c)
            .WithError(users.error())
            .Error("UserHandler::GetActiveUsersForMention -> Failed to get active users from service");
        SendServiceError(c, users.error());
        return;
    }
    // The list is moved into the response with a count of 0, and the count is then taken from its
    // new place, because users no longer holds the list after the move.
    MentionUsersResponse response{std::move(*users), 0};
    response.Count = static_cast<std::int64_t>(response.Users.size());
    logger::FromContext(c).Infof("UserHandler::GetActiveUsersForMention -> Successfully retrieved {} active users",
                                 response.Count);
    // The body is the response itself, without the SuccessEnvelope that ListUsers and the profile
    // routes use; wrapping it would change what clients read.
    WriteJson(c, 200, response.ToJson());
}

void UserHandlerImpl::ListTitles(HttpContext& c) {
    auto response = user_service_.ListTitles(c.Ctx());
    if (!response) {
        logger::FromContext(c)
            .WithError(response.error())
            .Error("UserHandler::ListTitles -> Failed to get titles from service");
        SendServiceError(c, response.error());
        return;
    }
    json::value data = response->ToJson();
    if (logger::Enabled(logger::Level::kInfo)) {
        logger::FromContext(c).Infof("UserHandler::ListTitles -> Successfully retrieved titles = {}",
                                     FormatRecord(data));
    }
    // Written without the envelope, like the mention list.
    WriteJson(c, 200, data);
}

void UserHandlerImpl::GetProfile(HttpContext& c) {
    auto caller = CallerOf(c.Ctx());
    if (!caller) {
        sendErrorResponse(c, 401, "Unauthorized");
        return;
    }
    // The account is the authenticated caller's, not one named in the request, so this route needs
    // no ownership check.
    const Uuid user_id = (*caller)->UserID;
    auto profile = user_service_.GetProfile(c.Ctx(), user_id);
    if (!profile) {
        logger::FromContext(c).WithError(profile.error()).Error("UserHandler::GetProfile -> Failed to get profile");
        SendServiceError(c, profile.error());
        return;
    }
    WriteResponse(c, SuccessEnvelope(profile->ToJson()), 200);
}

void UserHandlerImpl::UpdateProfile(HttpContext& c) {
    auto caller = CallerOf(c.Ctx());
    if (!caller) {
        sendErrorResponse(c, 401, "Unauthorized");
        return;
    }
    const Uuid user_id = (*caller)->UserID;
    // The body is decoded only once the caller is known, so an unauthenticated request gets 401
    // even when its body is malformed.
    auto request = DecodeJsonBody<UpdateUserProfileRequest>(c.Body());
    if (!request) {
        sendValidationErrorResponse(c, "Invalid request body", kCodeInvalidRequest);
        return;
    }
    auto profile = user_service_.UpdateProfile(c.Ctx(), user_id, *request);
    if (!profile) {
        logger::FromContext(c)
            .WithError(profile.error())
            .Error("UserHandler::UpdateProfile -> Failed to update profile");
        SendServiceError(c, profile.error());
        return;
    }
    WriteResponse(c, SuccessEnvelope(profile->ToJson()), 200);
}

// Checks run from the id to the owner to the body, and each one answers and stops. A caller aiming
// at another account therefore gets 403 whatever the body holds, and the service sees only a
// request that passed both validators.
void UserHandlerImpl::ChangePassword(HttpContext& c) {
    const std::string_view id_text = c.Param("id");
    auto id = ParseUuid(id_text);
    if (!id) {
        logger::FromContext(c).WithError(InvalidUuid(id_text)).Error("UserHandler::ChangePassword -> Invalid user ID");
        sendValidationErrorResponse(c, "Invalid user ID", kCodeInvalidField);
        return;
    }
    if (auto v = validator_.ValidateUserID(*id); !v.ok()) {
        logger::FromContext(c)
            .WithError(ValidationError(v))
            .Error("UserHandler::ChangePassword -> user ID validation failed");
        sendValidationErrorResponse(c, v.Message, v.Code);
        return;
    }
    // Only the owner of an account changes its password.
    auto caller = CallerOf(c.Ctx());
    // The null test must come first, as the comparison dereferences caller. A missing caller gets
    // 403 here, where the profile routes answer 401.
    if (!caller || *id != (*caller)->UserID) {
        logger::FromContext(c).Error("UserHandler::ChangePassword -> password change for another user refused");
        sendErrorResponse(c, 403, "Forbidden");
        return;
    }
    auto request = DecodeJsonBody<ChangePasswordRequest>(c.Body());
    if (!request) {
        logger::FromContext(c)
            .WithError(request.error())
            .Error("UserHandler::ChangePassword -> request binding failed");
        sendValidationErrorResponse(c, "Invalid request body", kCodeInvalidRequest);
        return;
    }
    if (auto v = validator_.ValidateChangePasswordRequest(*request); !v.ok()) {
        logger::FromContext(c)
            .WithError(ValidationError(v))
            .Error("UserHandler::ChangePassword -> request validation failed");
        sendValidationErrorResponse(c, v.Message, v.Code);
        return;
    }
    // The service returns no record for this operation, so only its error is used and success is
    // answered with a fixed message.
    if (auto changed = user_service_.ChangePassword(c.Ctx(), *id, *request); !changed) {
        logger::FromContext(c)
            .WithError(changed.error())
            .Error("UserHandler::ChangePassword -> Failed to change password from service");
        SendServiceError(c, changed.error());
        return;
    }
    logger::FromContext(c).Info("UserHandler::ChangePassword -> Successfully changed password");
    WriteJson(c, 200, SuccessResponse{"Password changed successfully", std::nullopt}.ToJson());
}

}  // namespace kelvora
