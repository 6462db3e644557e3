#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/contract/user.hpp"
#include "internal/entities/user.hpp"
#include "internal/processor/bcrypt_pool.hpp"
#include "internal/processor/signin_throttle.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

struct UserListResult {
    std::vector<UserResponse> Users;
    std::int64_t Total = 0;
};

// The user directory: resolving users, their access, listings, profiles and passwords.
class UserProcessor {
public:
    virtual ~UserProcessor() = default;

    // With roles; "user not found: ..." when the user is missing or cannot be read.
    virtual Result<UserResponse> GetUserByID(const Context& ctx, const Uuid& id) = 0;
    // What the guard needs of the user, with the errors of GetUserByID. This default reads the whole user.
    virtual Result<UserCaller> GetCallerByID(const Context& ctx, const Uuid& id);
    // Without roles.
    virtual Result<UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) = 0;
    // The stored record, password hash included.
    virtual Result<User> GetUserEntityByEmail(const Context& ctx, const std::string& email) = 0;
    virtual Result<std::vector<RoleResponse>> GetUserRoles(const Context& ctx, const Uuid& id) = 0;
    virtual Result<std::vector<std::string>> GetUserPermissionCodes(const Context& ctx, const Uuid& id) = 0;
    virtual Result<UserListResult> ListUsersWithFilters(const Context& ctx, const ListUsersRequest& request) = 0;
    virtual Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                                       const std::optional<std::string>& search,
                                                                       std::int64_t limit) = 0;

    virtual Result<UserProfileResponse> GetUserProfile(const Context& ctx, const Uuid& user_id) = 0;
    // Writes the fields the request carries, creating the row on the first update.
    virtual Result<UserProfileResponse> UpdateUserProfile(const Context& ctx, const Uuid& user_id,
                                                          const UpdateUserProfileRequest& request) = 0;
    virtual Status ChangePassword(const Context& ctx, const Uuid& user_id, const ChangePasswordRequest& request) = 0;
};

class UserProcessorImpl final : public UserProcessor {
public:
    // Password checks and hashing run on `bcrypt` when given; a full pool fails a change with kUnavailable.
    // The current password of a change is checked under the account's sign-in throttle when one is given.
    UserProcessorImpl(const UserRepository& users, const UserProfileRepository& profiles, BcryptPool* bcrypt = nullptr,
                      SigninThrottle* throttle = nullptr)
        : users_(users), profiles_(profiles), bcrypt_(bcrypt), throttle_(throttle) {}

    Result<UserResponse> GetUserByID(const Context& ctx, const Uuid& id) override;
    Result<UserCaller> GetCallerByID(const Context& ctx, const Uuid& id) override;
    Result<UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) override;
    Result<User> GetUserEntityByEmail(const Context& ctx, const std::string& email) override;
    Result<std::vector<RoleResponse>> GetUserRoles(const Context& ctx, const Uuid& id) override;
    Result<std::vector<std::string>> GetUserPermissionCodes(const Context& ctx, const Uuid& id) override;
    Result<UserListResult> ListUsersWithFilters(const Context& ctx, const ListUsersRequest& request) override;
    Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                               const std::optional<std::string>& search,
                                                               std::int64_t limit) override;
    Result<UserProfileResponse> GetUserProfile(const Context& ctx, const Uuid& user_id) override;
    Result<UserProfileResponse> UpdateUserProfile(const Context& ctx, const Uuid& user_id,
                                                  const UpdateUserProfileRequest& request) override;
    Status ChangePassword(const Context& ctx, const Uuid& user_id, const ChangePasswordRequest& request) override;

private:
    // Gives every listed user its active roles; a failed read leaves them without.
    void AttachRoles(const Context& ctx, std::vector<UserResponse>& users);

    const UserRepository& users_;
    const UserProfileRepository& profiles_;
    BcryptPool* bcrypt_;
    SigninThrottle* throttle_;
};

}  // namespace kelvora
