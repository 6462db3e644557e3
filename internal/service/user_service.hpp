/*
 * Declares the user-facing operations on accounts, profiles and job titles as an abstract
 * interface, with an implementation that combines a user processor and a title repository. Most of
 * the work on users lies in the processor; the implementation itself adds paging figures, role
 * lookup and the conversion of titles.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/appcontext/context.hpp"
#include "internal/contract/user.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/title_repository.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Callers can depend on this type alone, without the processor or the repository behind it.
// Failures are returned in the Result or Status.
class UserService {
public:
    virtual ~UserService() = default;
    // The pagination in the answer treats a page below 1 as page 1 and a limit below 1 as 10, and
    // reports at least one page even for an empty list.
    virtual Result<ListUsersResponse> ListUsers(const Context& ctx, const ListUsersRequest& request) = 0;
    // Search and limit reach the processor unchanged; no default or bound is applied on the way.
    virtual Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                                       const std::optional<std::string>& search,
                                                                       std::int64_t limit) = 0;
    virtual Result<ListTitlesResponse> ListTitles(const Context& ctx) = 0;
    // The caller's profile with its roles (null when they cannot be read).
    virtual Result<UserProfileResponse> GetProfile(const Context& ctx, const Uuid& user_id) = 0;
    virtual Result<UserProfileResponse> UpdateProfile(const Context& ctx, const Uuid& user_id,
                                                      const UpdateUserProfileRequest& request) = 0;
    virtual Status ChangePassword(const Context& ctx, const Uuid& user_id, const ChangePasswordRequest& request) = 0;
};

class UserServiceImpl final : public UserService {
public:
    // Both references are kept without ownership, so the processor and the repository must outlive
    // the service.
    UserServiceImpl(UserProcessor& user_processor, TitleRepository& titles)
        : user_processor_(user_processor), titles_(titles) {}

    Result<ListUsersResponse> ListUsers(const Context& ctx, const ListUsersRequest& request) override;
    Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                               const std::optional<std::string>& search,
                                                               std::int64_t limit) override;
    Result<ListTitlesResponse> ListTitles(const Context& ctx) override;
    Result<UserProfileResponse> GetProfile(const Context& ctx, const Uuid& user_id) override;
    Result<UserProfileResponse> UpdateProfile(const Context& ctx, const Uuid& user_id,
                                              const UpdateUserProfileRequest& request) override;
    Status ChangePassword(const Context& ctx, const Uuid& user_id, const ChangePasswordRequest& request) override;

private:
    UserProcessor& user_processor_;
    TitleRepository& titles_;
};

}  // namespace kelvora
