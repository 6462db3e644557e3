#pragma once

#include <string_view>

#include "internal/handler/interfaces.hpp"
#include "internal/service/user_service.hpp"
#include "internal/validator/user_validator.hpp"

namespace kelvora {

// The user directory endpoints: listing, mentions, titles, the caller's profile and password changes.
class UserHandlerImpl final : public UserHandler {
public:
    UserHandlerImpl(UserService& user_service, const UserValidator& validator)
        : user_service_(user_service), validator_(validator) {}

    void ListUsers(HttpContext& c) override;
    void GetProfile(HttpContext& c) override;
    void UpdateProfile(HttpContext& c) override;
    void ChangePassword(HttpContext& c) override;
    void ListTitles(HttpContext& c) override;
    void GetActiveUsersForMention(HttpContext& c) override;

private:
    // {"error":message,"message":"","code":status}
    static void sendErrorResponse(HttpContext& c, int status, std::string_view message);
    // The status of the code (400 outside the table), details with the code and "user_validator".
    static void sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code);
    // A failure of the service, answered through the family's table (user_handler.cpp).
    static void SendServiceError(HttpContext& c, const Error& err);

    UserService& user_service_;
    const UserValidator& validator_;
};

// The list request of a query string: defaults, then every parameter that reads as its type.
ListUsersRequest ReadListUsersQuery(const HttpContext& c);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nullopt for anything else.
std::optional<bool> ParseBoolText(std::string_view text);

}  // namespace kelvora
