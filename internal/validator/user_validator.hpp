#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/contract/user.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// True when the text holds nothing but white space (Unicode spaces included), as a trim would leave it empty.
bool IsBlank(std::string_view text);

// A failed check: the message and its error code; both empty when the input is fine.
struct ValidationResult {
    std::string Message;
    std::string Code;

    bool ok() const { return Message.empty(); }
};

// Checks of the user requests that no decoder rule covers.
class UserValidator {
public:
    virtual ~UserValidator() = default;
    virtual ValidationResult ValidateListUsersRequest(const ListUsersRequest& request) const = 0;
    virtual ValidationResult ValidateChangePasswordRequest(const ChangePasswordRequest& request) const = 0;
    virtual ValidationResult ValidateUserID(const Uuid& id) const = 0;
};

class UserValidatorImpl final : public UserValidator {
public:
    ValidationResult ValidateListUsersRequest(const ListUsersRequest& request) const override;
    ValidationResult ValidateChangePasswordRequest(const ChangePasswordRequest& request) const override;
    ValidationResult ValidateUserID(const Uuid& id) const override;
};

}  // namespace kelvora
