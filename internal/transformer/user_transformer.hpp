#pragma once

#include <optional>
#include <vector>

#include "internal/contract/user.hpp"
#include "internal/entities/user.hpp"

namespace kelvora {

// A loaded user as answers show it: the name from a non-empty profile full_name, otherwise users.name;
// the profile when there is a row; the departments in load order. Roles are added by the callers that
// promise them.
UserResponse EntityToContract(const User& user);
std::optional<UserResponse> EntityToContract(const User* user);
std::vector<UserResponse> EntitiesToContracts(const std::vector<User>& users);

// The profile row field by field, `roles` left null.
UserProfileResponse ProfileToContract(const UserProfile& profile);
// Only the descriptive fields (names, contact, job, bio, timezone, locale): preferences, last seen, times
// and roles left empty.
UserProfileResponse ProfileDetailsToContract(const UserProfile& profile);

RoleResponse RoleToContract(const Role& role);
std::vector<RoleResponse> RolesToContracts(const std::vector<Role>& roles);

TitleResponse TitleToContract(const Title& title);

// The profile record to store: a copy of the existing row (or an empty record with only the user id),
// with every field the request carries taking the request's value.
UserProfile ProfileUpdateToEntity(const UpdateUserProfileRequest& request, const UserProfile* existing,
                                  const Uuid& user_id);

}  // namespace kelvora
