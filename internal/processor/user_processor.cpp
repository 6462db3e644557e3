/*
 * Serves user lookups, listings, profiles and password changes by calling the repositories and
 * turning their entities into contract types. Listings read a page of users first and then add the
 * roles of the whole page through AttachRoles. A profile update merges the request into the stored
 * row, or into nothing when there is none. ChangePassword is the one path with an order to keep:
 * hashing capacity, user, throttle admission, check, recorded outcome, and then the new hash.
 */
#include "internal/processor/user_processor.hpp"

#include "internal/contract/response.hpp"
#include "internal/transformer/user_transformer.hpp"
#include "internal/util/password.hpp"

namespace kelvora {

namespace {
constexpr std::int64_t kDefaultMentionLimit = 50;
constexpr std::int64_t kMaxMentionLimit = 100;

std::unexpected<Error> UserNotFound(const Error& e) { return Fail(e.Wrap("user not found")); }
}  // namespace

Result<UserResponse> UserProcessorImpl::GetUserByID(const Context& ctx, const Uuid& id) {
    // One statement reads the user, its profile, departments and roles.
    auto loaded = users_.GetByIDWithRoles(ctx, id);
    if (!loaded) return UserNotFound(loaded.error());
    UserResponse user = EntityToContract(loaded->user);
    user.Roles = RolesToContracts(loaded->roles);
    return user;
}

// Goes through the virtual GetUserByID, so an implementation that does not override this still
// works. The first listed department becomes FirstDepartmentID, which stays empty for a user
// without departments.
Result<UserCaller> UserProcessor::GetCallerByID(const Context& ctx, const Uuid& id) {
    auto user = GetUserByID(ctx, id);
    if (!user) return Fail(user.error());
    UserCaller caller{user->ID, user->Email, user->IsActive, std::nullopt};
    if (!user->Departments.empty()) caller.FirstDepartmentID = user->Departments.front().ID;
    return caller;
}

Result<UserCaller> UserProcessorImpl::GetCallerByID(const Context& ctx, const Uuid& id) {
    auto caller = users_.GetCallerByID(ctx, id);
    if (!caller) return UserNotFound(caller.error());
    return caller;
}

Result<UserResponse> UserProcessorImpl::GetUserByEmail(const Context& ctx, const std::string& email) {
    auto user = users_.GetByEmail(ctx, email);
    if (!user) return UserNotFound(user.error());
    return EntityToContract(*user);
}

Result<User> UserProcessorImpl::GetUserEntityByEmail(const Context& ctx, const std::string& email) {
    auto user = users_.GetByEmail(ctx, email);
    if (!user) return UserNotFound(user.error());
    // The move is explicit because the entity sits inside the Result; returning *user alone would
    // copy it.
    return std::move(*user);
}

Result<std::vector<RoleResponse>> UserProcessorImpl::GetUserRoles(const Context& ctx, const Uuid& id) {
    auto roles = users_.GetRolesByUserID(ctx, id);
    if (!roles) return Fail(roles.error());
    return RolesToContracts(*roles);
}

Result<std::vector<std::string>> UserProcessorImpl::GetUserPermissionCodes(const Context& ctx, const Uuid& id) {
    auto permissions = users_.GetPermissionsByUserID(ctx, id);
    if (!permissions) return Fail(permissions.error());
    std::vector<std::string> codes;
    codes.reserve(permissions->size());
    for (auto& p : *permissions) codes.push_back(std::move(p.Code));
    return codes;
}

// Reads the roles of all listed users in one query and matches them by user ID, instead of one
// query per user. A user missing from the result keeps the roles it already had, and the order of
// the list does not change.
void UserProcessorImpl::AttachRoles(const Context& ctx, std::vector<UserResponse>& users) {
    std::vector<Uuid> ids;
    ids.reserve(users.size());
    for (const auto& u : users) ids.push_back(u.ID);
    auto roles = users_.GetRolesByUserIDs(ctx, ids);
    if (!roles) return;
    for (auto& u : users) {
        auto it = roles->find(u.ID);
        if (it == roles->end()) continue;
        for (const auto& row : it->second) u.Roles.push_back({row.RoleID, row.Name, row.Code});
    }
}

Result<UserListResult> UserProcessorImpl::ListUsersWithFilters(const Context& ctx, const ListUsersRequest& request) {
    UserListFilter filter;
    filter.Search = request.Search;
    filter.RoleCode = request.RoleCode;
    filter.IsActive = request.IsActive;
    // The offset must come from this corrected limit and not from request.Limit: a request with
    // limit 0 is paged in steps of 10.
    filter.Limit = request.Limit > 0 ? request.Limit : 10;
    filter.Offset = PageOffset(request.Page, filter.Limit);
    auto page = users_.ListWithFilters(ctx, filter);
    if (!page) return Fail(page.error().Wrap("failed to get users"));
    UserListResult result;
    result.Users = EntitiesToContracts(page->Users);
    result.Total = page->Total;
    AttachRoles(ctx, result.Users);
    return result;
}

Result<std::vector<UserResponse>> UserProcessorImpl::GetActiveUsersForMention(const Context& ctx,
                                                                              const std::optional<std::string>& search,
                                                                              std::int64_t limit) {
    // Zero and negative limits take the default and larger ones are capped: -1 gives 50, 30 stays
    // 30 and 500 gives 100.
    if (limit <= 0) limit = kDefaultMentionLimit;
    if (limit > kMaxMentionLimit) limit = kMaxMentionLimit;
    UserListFilter filter;
    filter.Search = search;
    filter.IsActive = true;
    filter.Limit = limit;
    // The page's total is not used here, so the listing is asked for without it.
    filter.Counted = false;
    auto page = users_.ListWithFilters(ctx, filter);
    if (!page) return Fail(page.error().Wrap("failed to get active users"));
    std::vector<UserResponse> users = EntitiesToContracts(page->Users);
    AttachRoles(ctx, users);
    return users;
}

Result<UserProfileResponse> UserProcessorImpl::GetUserProfile(const Context& ctx, const Uuid& user_id) {
    auto profile = profiles_.GetByUserID(ctx, user_id);
    if (!profile) return Fail(profile.error());
    return ProfileToContract(*profile);
}

Result<UserProfileResponse> UserProcessorImpl::UpdateUserProfile(const Context& ctx, const Uuid& user_id,
                                                                 const UpdateUserProfileRequest& request) {
    // Any failure of this read means there is no profile yet.
    auto existing = profiles_.GetByUserID(ctx, user_id);
    // A null base means there is nothing to merge with. The merged entity is both what gets
    // written and what the response is built from, without reading the row again.
    UserProfile merged = ProfileUpdateToEntity(request, existing ? &*existing : nullptr, user_id);
    if (existing) {
        if (auto s = profiles_.Update(ctx, merged); !s) return Fail(s.error());
        return ProfileToContract(merged);
    }
    auto created = profiles_.Create(ctx, merged);
    if (!created && created.error().IsUniqueViolation()) {
        // Another first update created the row meanwhile: apply this one on top of it.
        auto stored = profiles_.GetByUserID(ctx, user_id);
        if (!stored) return Fail(stored.error());
        // The first merge knew nothing of the row the other request created. Writing it as it was
        // could undo that request's fields, so the merge is repeated on the stored row.
        merged = ProfileUpdateToEntity(request, &*stored, user_id);
        created = profiles_.Update(ctx, merged);
    }
    // Covers both a create that failed for another reason and the update made after a unique
    // violation.
    if (!created) return Fail(created.error());
    return ProfileToContract(merged);
}

Status UserProcessorImpl::ChangePassword(const Context& ctx, const Uuid& user_id,
                                         const ChangePasswordRequest& request) {
    std::optional<BcryptPool::Ticket> ticket;
    if (bcrypt_ != nullptr) {
        // The ticket is taken before the user is read and before the throttle is asked, so a full
        // pool fails with no reservation to give back. It is kept until return and serves both the
        // check and the new hash.
        ticket = bcrypt_->TryAcquire();
        if (!ticket) return Fail(Error::Unavailable("password checks are at capacity"));
    }
    auto user = users_.GetByID(ctx, user_id);
    if (!user) return UserNotFound(user.error());
    // A token is no licence to guess: the check counts against the account's sign-in throttle, one at a time.
    std::optional<SigninThrottle::Admission> admission;
    if (throttle_ != nullptr) {
        // From here on an admission may be open, and each way out below settles it first: no
        // verdict releases it, a wrong password records a failure and a right one records a
        // success.
        auto admitted = throttle_->AdmitAccountCheck(ctx, user->Email);
        if (!admitted) return Fail(admitted.error());
        admission = std::move(*admitted);
    }
    // An empty optional means no verdict, which is different from false: the first test below asks
    // whether there is an answer, the second what it is.
    const std::optional<bool> matches = ticket ? ticket->Check(ctx, user->PasswordHash, request.CurrentPassword)
                                               : CheckPassword(user->PasswordHash, request.CurrentPassword);
    // Outcomes are written even when the client has gone meanwhile.
    if (!matches) {
        if (admission) (void)throttle_->Release(Context::Background(), *admission);
        return Fail(Error::Cancelled());
    }
    if (!*matches) {
        if (admission) {
            // When the failure cannot be stored, its error replaces the answer about the password,
            // so a guess that was not counted learns nothing.
            if (Status s = throttle_->RecordFailure(Context::Background(), *admission); !s) return Fail(s.error());
        }
        return Fail(Error::Internal("current password is incorrect"));
    }
    // Recorded before hashing, so a later failure to hash or store leaves no reservation open. An
    // error here is ignored because the password has already been proven.
    if (admission) (void)throttle_->RecordSuccess(Context::Background(), *admission);
    auto hash = ticket ? ticket->Hash(ctx, request.NewPassword) : HashPassword(request.NewPassword);
    if (!hash) return Fail(hash.error().Wrap("failed to hash new password"));
    if (auto s = users_.UpdatePassword(ctx, user_id, *hash); !s)
        return Fail(s.error().Wrap("failed to update password"));
    return {};
}

}  // namespace kelvora
