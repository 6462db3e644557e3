/*
 * Checks user requests and reports the first rule that fails, so the order of the checks decides
 * which message and code the client sees. A default ValidationResult means success. IsBlank
 * supports the password checks by decoding UTF-8 one character at a time and stopping at the first
 * that is no white space.
 */
#include "internal/validator/user_validator.hpp"

#include <array>
#include <string_view>

#include "internal/constants/http_error_map.hpp"

namespace kelvora {

namespace {
// The role filter values the list accepts; "role_code" is not limited to them.
constexpr std::array<std::string_view, 4> kUserRoles = {"admin", "manager", "cashier", "waiter"};

bool IsSpaceRune(char32_t r) {
    switch (r) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The zero-width space U+200B lies just outside this range and counts as text.
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Decodes the UTF-8 sequence at s[i] and moves i past it; a broken byte decodes to a value that is no space.
char32_t NextRune(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length; 0 marks a byte that cannot start a
    // sequence. U+3000 arrives as E3 80 80: length 3, and its bits join to 0x3000.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFFFFFF;
    }
    char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) {
            // Skips only the first byte, so the one that broke the sequence is read again as a
            // possible start.
            ++i;
            return 0xFFFFFFFF;
        }
        r = (r << 6) | (c & 0x3F);
    }
    i += len;
    return r;
}

// The message must not be empty, because ok() looks at nothing else.
ValidationResult Invalid(std::string_view message, std::string_view code) {
    return {std::string(message), std::string(code)};
}
}  // namespace

bool IsBlank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // NextRune moves i by at least one byte, even on broken input, so the loop ends. Empty
        // text counts as blank.
        if (!IsSpaceRune(NextRune(text, i))) return false;
    }
    return true;
}

ValidationResult UserValidatorImpl::ValidateListUsersRequest(const ListUsersRequest& request) const {
    if (request.Page <= 0) return Invalid("page must be greater than 0", kCodeInvalidField);
    if (request.Limit <= 0) return Invalid("limit must be greater than 0", kCodeInvalidField);
    if (request.Limit > 100) return Invalid("limit cannot exceed 100", kCodeInvalidField);
    // A missing role means no filter; a given one must match exactly, including case.
    if (request.Role) {
        bool known = false;
        for (auto role : kUserRoles) known = known || *request.Role == role;
        if (!known) return Invalid("invalid user role filter", kCodeInvalidField);
    }
    return {};
}

ValidationResult UserValidatorImpl::ValidateChangePasswordRequest(const ChangePasswordRequest& request) const {
    // Blank checks come first, so eight spaces are reported as a missing password although they
    // are long enough.
    if (IsBlank(request.CurrentPassword)) return Invalid("current_password is required", kCodeInvalidRequest);
    if (IsBlank(request.NewPassword)) return Invalid("new_password is required", kCodeInvalidRequest);
    if (request.NewPassword.size() < 8) return Invalid("new_password must be at least 8 characters", kCodeInvalidField);
    if (request.NewPassword == request.CurrentPassword) {
        return Invalid("new password must be different from current password", kCodeInvalidField);
    }
    return {};
}

ValidationResult UserValidatorImpl::ValidateUserID(const Uuid& id) const {
    if (IsNil(id)) return Invalid("user_id is required", kCodeInvalidRequest);
    return {};
}

}  // namespace kelvora
