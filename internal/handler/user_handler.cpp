#include "internal/handler/user_handler.hpp"

#include <charconv>
#include <limits>

#include "internal/constants/http_error_map.hpp"
#include "internal/router/http_context_info.hpp"
#include "internal/util/response.hpp"

namespace kelvora {

namespace {
constexpr std::int64_t kDefaultMentionLimit = 50;
constexpr std::int64_t kMaxMentionLimit = 100;

// The reason a path segment is no identifier, in the wording of the usual UUID parsers.
Error InvalidUuid(std::string_view text) {
    const std::size_t n = text.size();
    if (n != 32 && n != 36 && n != 38 && n != 45) {
        return Error::Validation("invalid UUID length: " + std::to_string(n), std::string(kCodeInvalidField));
    }
    return Error::Validation("invalid UUID format", std::string(kCodeInvalidField));
}

Error ValidationError(const ValidationResult& v) { return Error::Validation(v.Message, v.Code); }

std::optional<std::string> NonEmptyQuery(const HttpContext& c, std::string_view name) {
    auto v = c.Query(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}
}  // namespace

std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<bool> ParseBoolText(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
        return false;
    return std::nullopt;
}

ListUsersRequest ReadListUsersQuery(const HttpContext& c) {
    ListUsersRequest request;
    if (auto page = NonEmptyQuery(c, "page")) {
        if (auto v = ParseDecimalInt(*page)) request.Page = *v;
    }
    if (auto limit = NonEmptyQuery(c, "limit")) {
        if (auto v = ParseDecimalInt(*limit)) request.Limit = *v;
    }
    request.Role = NonEmptyQuery(c, "role");
    request.RoleCode = NonEmptyQuery(c, "role_code");
    if (!request.RoleCode && request.Role) request.RoleCode = request.Role;
    request.Search = NonEmptyQuery(c, "search");
    if (auto active = NonEmptyQuery(c, "is_active")) request.IsActive = ParseBoolText(*active);
    return request;
}

void UserHandlerImpl::sendErrorResponse(HttpContext& c, std::string_view message, int status) {
    WriteErrorResponse(c, ErrorResponse{std::string(message), "", {}, status});
}

void UserHandlerImpl::sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code) {
    const int status = HttpErrorMap(code).value_or(400);
    json::object details{{"error_code", code}, {"entity", "user_validator"}};
    WriteErrorResponse(c, ErrorResponse{std::string(message), "", std::move(details), status});
}

void UserHandlerImpl::ListUsers(HttpContext& c) {
    const ListUsersRequest request = ReadListUsersQuery(c);
    if (auto v = validator_.ValidateListUsersRequest(request); !v.ok()) {
        logger::FromContext(c)
            .WithError(ValidationError(v))
            .Error("UserHandler::ListUsers -> request validation failed");
        sendValidationErrorResponse(c, v.Message, v.Code);
        return;
    }
    auto response = userService_.ListUsers(c.Ctx(), request);
    if (!response) {
        logger::FromContext(c)
            .WithError(response.error())
            .Error("UserHandler::ListUsers -> Failed to list users from service");
        sendErrorResponse(c, response.error().message(), 500);
        return;
    }
    json::value data = response->ToJson();
    if (logger::Enabled(logger::Level::kInfo)) {
        logger::FromContext(c).Infof("UserHandler::ListUsers -> Successfully listed users = {}", FormatRecord(data));
    }
    WriteJson(c, 200, SuccessEnvelope(std::move(data)).ToJson());
}

void UserHandlerImpl::GetActiveUsersForMention(HttpContext& c) {
    std::optional<std::string> search = NonEmptyQuery(c, "search");
    std::int64_t limit = kDefaultMentionLimit;
    if (auto text = c.Query("limit")) {
        auto v = ParseDecimalInt(*text);
        limit = v && *v > 0 ? *v : kDefaultMentionLimit;
    }
    if (limit > kMaxMentionLimit) limit = kMaxMentionLimit;
    auto users = userService_.GetActiveUsersForMention(c.Ctx(), search, limit);
    if (!users) {
        logger::FromContext(c)
            .WithError(users.error())
            .Error("UserHandler::GetActiveUsersForMention -> Failed to get active users from service");
        sendErrorResponse(c, users.error().message(), 500);
        return;
    }
    MentionUsersResponse response{std::move(*users), 0};
    response.Count = static_cast<std::int64_t>(response.Users.size());
    logger::FromContext(c).Infof("UserHandler::GetActiveUsersForMention -> Successfully retrieved {} active users",
                                 response.Count);
    WriteJson(c, 200, response.ToJson());
}

void UserHandlerImpl::ListTitles(HttpContext& c) {
    auto response = userService_.ListTitles(c.Ctx());
    if (!response) {
        logger::FromContext(c)
            .WithError(response.error())
            .Error("UserHandler::ListTitles -> Failed to get titles from service");
        sendErrorResponse(c, response.error().message(), 500);
        return;
    }
    json::value data = response->ToJson();
    if (logger::Enabled(logger::Level::kInfo)) {
        logger::FromContext(c).Infof("UserHandler::ListTitles -> Successfully retrieved titles = {}",
                                     FormatRecord(data));
    }
    WriteJson(c, 200, data);
}

void UserHandlerImpl::GetProfile(HttpContext& c) {
    const Uuid user_id = FromGinContext(c).UserID;
    if (IsNil(user_id)) {
        sendErrorResponse(c, "Unauthorized", 401);
        return;
    }
    auto profile = userService_.GetProfile(c.Ctx(), user_id);
    if (!profile) {
        logger::FromContext(c).WithError(profile.error()).Error("UserHandler::GetProfile -> Failed to get profile");
        sendErrorResponse(c, profile.error().message(), 500);
        return;
    }
    WriteJson(c, 200, SuccessEnvelope(profile->ToJson()).ToJson());
}

void UserHandlerImpl::UpdateProfile(HttpContext& c) {
    const Uuid user_id = FromGinContext(c).UserID;
    if (IsNil(user_id)) {
        sendErrorResponse(c, "Unauthorized", 401);
        return;
    }
    auto request = DecodeJsonBody<UpdateUserProfileRequest>(c.Body());
    if (!request) {
        sendValidationErrorResponse(c, "Invalid request body", kCodeInvalidRequest);
        return;
    }
    auto profile = userService_.UpdateProfile(c.Ctx(), user_id, *request);
    if (!profile) {
        logger::FromContext(c)
            .WithError(profile.error())
            .Error("UserHandler::UpdateProfile -> Failed to update profile");
        sendErrorResponse(c, profile.error().message(), 500);
        return;
    }
    WriteJson(c, 200, SuccessEnvelope(profile->ToJson()).ToJson());
}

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
    if (*id != FromGinContext(c).UserID) {
        logger::FromContext(c).Error("UserHandler::ChangePassword -> password change for another user refused");
        sendErrorResponse(c, "Forbidden", 403);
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
    if (auto changed = userService_.ChangePassword(c.Ctx(), *id, *request); !changed) {
        logger::FromContext(c)
            .WithError(changed.error())
            .Error("UserHandler::ChangePassword -> Failed to change password from service");
        if (changed.error().kind() == ErrorKind::kUnavailable) {
            sendErrorResponse(c, "Service unavailable", 503);
            return;
        }
        sendErrorResponse(c, changed.error().message(), 500);
        return;
    }
    logger::FromContext(c).Info("UserHandler::ChangePassword -> Successfully changed password");
    WriteJson(c, 200, SuccessResponse{"Password changed successfully", std::nullopt}.ToJson());
}

}  // namespace kelvora
