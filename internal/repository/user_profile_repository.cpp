/*
 * Maps the profile operations onto the shared record helpers, with the table's descriptor telling
 * them the columns. The lookup goes by user_id, and both writes pass the caller's record by
 * reference so the helper can update it.
 */
#include "internal/repository/user_profile_repository.hpp"

#include <string_view>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kWhereUserId = "user_id = $1";
}  // namespace

Result<UserProfile> UserProfileRepositoryImpl::GetByUserID(const Context& ctx, const Uuid& user_id) const {
    return record::First(db_, ctx, tables::UserProfiles(), kWhereUserId, {Param(user_id)});
}

Status UserProfileRepositoryImpl::Create(const Context& ctx, UserProfile& profile) const {
    return record::Insert(db_, ctx, tables::UserProfiles(), profile);
}

Status UserProfileRepositoryImpl::Update(const Context& ctx, UserProfile& profile) const {
    return record::Save(db_, ctx, tables::UserProfiles(), profile);
}

}  // namespace kelvora
