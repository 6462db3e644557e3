/*
 * Serves user lists, titles, profiles and password changes. Most of the work is done by the user
 * processor, while titles come straight from their own repository. What is added here is the
 * pagination block of the user list, the conversion of titles and the joining of roles to a
 * profile.
 */
#include "internal/service/user_service.hpp"

#include <cmath>

#include "internal/transformer/user_transformer.hpp"

namespace kelvora {

Result<ListUsersResponse> UserServiceImpl::ListUsers(const Context& ctx, const ListUsersRequest& request) {
    auto listed = user_processor_.ListUsersWithFilters(ctx, request);
    if (!listed) return Fail(listed.error());
    ListUsersResponse response;
    response.Users = std::move(listed->Users);
    // The processor received the request as sent; these defaults only fill the pagination block,
    // so they have to agree with the page it returns.
    const std::int64_t page = request.Page > 0 ? request.Page : 1;
    const std::int64_t limit = request.Limit > 0 ? request.Limit : 10;
    // Divides as doubles so that a partly filled page counts: 41 users at 20 per page give 2.05,
    // hence 3 pages. Integer division would give 2.
    auto pages = static_cast<std::int64_t>(std::ceil(static_cast<double>(listed->Total) / static_cast<double>(limit)));
    // An empty list still reports one page.
    if (pages <= 0) pages = 1;
    response.Pagination.TotalCount = listed->Total;
    response.Pagination.Page = page;
    response.Pagination.Limit = limit;
    response.Pagination.TotalPages = pages;
    return response;
}

Result<std::vector<UserResponse>> UserServiceImpl::GetActiveUsersForMention(const Context& ctx,
                                                                            const std::optional<std::string>& search,
                                                                            std::int64_t limit) {
    return user_processor_.GetActiveUsersForMention(ctx, search, limit);
}

Result<ListTitlesResponse> UserServiceImpl::ListTitles(const Context& ctx) {
    auto titles = titles_.ListAll(ctx);
    if (!titles) return Fail(titles.error());
    ListTitlesResponse response;
    response.Titles.reserve(titles->size());
    for (const auto& t : *titles) response.Titles.push_back(TitleToContract(t));
    return response;
}

Result<UserProfileResponse> UserServiceImpl::GetProfile(const Context& ctx, const Uuid& user_id) {
    auto profile = user_processor_.GetUserProfile(ctx, user_id);
    if (!profile) return Fail(profile.error());
    // Roles are optional here: if their lookup fails, the profile is returned with Roles as the
    // processor left it, and the error is not reported.
    if (auto roles = user_processor_.GetUserRoles(ctx, user_id)) profile->Roles = std::move(*roles);
    return profile;
}

Result<UserProfileResponse> UserServiceImpl::UpdateProfile(const Context& ctx, const Uuid& user_id,
                                                           const UpdateUserProfileRequest& request) {
    return user_processor_.UpdateUserProfile(ctx, user_id, request);
}

Status UserServiceImpl::ChangePassword(const Context& ctx, const Uuid& user_id, const ChangePasswordRequest& request) {
    return user_processor_.ChangePassword(ctx, user_id, request);
}

}  // namespace kelvora
