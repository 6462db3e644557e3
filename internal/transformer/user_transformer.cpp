/*
 * Converts users, profiles, roles and titles to API records, and in the other direction merges a
 * profile update into the record to store. Profile conversion is layered: ProfileToContract starts
 * from the descriptive fields of ProfileDetailsToContract and adds the rest. The list and pointer
 * forms for users delegate to the single-user conversion, so a change there reaches them too.
 */
#include "internal/transformer/user_transformer.hpp"

namespace kelvora {

UserProfileResponse ProfileDetailsToContract(const UserProfile& p) {
    UserProfileResponse r;
    r.UserID = p.UserID;
    r.FullName = p.FullName;
    r.DisplayName = p.DisplayName;
    r.Phone = p.Phone;
    r.AvatarURL = p.AvatarURL;
    r.JobTitle = p.JobTitle;
    r.EmployeeNo = p.EmployeeNo;
    r.Bio = p.Bio;
    // The record may lack a timezone or locale, but the response gets a string either way: absent
    // becomes empty.
    r.Timezone = p.Timezone.value_or(std::string());
    r.Locale = p.Locale.value_or(std::string());
    return r;
}

UserProfileResponse ProfileToContract(const UserProfile& p) {
    UserProfileResponse r = ProfileDetailsToContract(p);
    r.Preferences = p.Preferences;
    r.NotificationPrefs = p.NotificationPrefs;
    r.LastSeenAt = p.LastSeenAt;
    r.CreatedAt = p.CreatedAt;
    r.UpdatedAt = p.UpdatedAt;
    return r;
}

UserResponse EntityToContract(const User& user) {
    UserResponse r;
    r.ID = user.ID;
    // The profile is tested before its name is read. A user named "ann" whose profile says "Ann
    // Lee" is shown as "Ann Lee"; with no profile or an empty full name, "ann" stays.
    r.Name = user.Profile && !user.Profile->FullName.empty() ? user.Profile->FullName : user.Name;
    r.Email = user.Email;
    r.IsActive = user.IsActive;
    r.CreatedAt = user.CreatedAt;
    r.UpdatedAt = user.UpdatedAt;
    r.Departments.reserve(user.Departments.size());
    for (const auto& d : user.Departments) r.Departments.push_back({d.ID, d.Name, d.Code, d.Path});
    if (user.Profile) r.Profile = ProfileToContract(*user.Profile);
    return r;
}

std::optional<UserResponse> EntityToContract(const User* user) {
    // A null pointer means no user and becomes nullopt; otherwise the reference overload does the
    // work.
    if (user == nullptr) return std::nullopt;
    return EntityToContract(*user);
}

std::vector<UserResponse> EntitiesToContracts(const std::vector<User>& users) {
    std::vector<UserResponse> out;
    out.reserve(users.size());
    for (const auto& u : users) out.push_back(EntityToContract(u));
    return out;
}

RoleResponse RoleToContract(const Role& role) { return {role.ID, role.Name, role.Code}; }

std::vector<RoleResponse> RolesToContracts(const std::vector<Role>& roles) {
    std::vector<RoleResponse> out;
    out.reserve(roles.size());
    for (const auto& r : roles) out.push_back(RoleToContract(r));
    return out;
}

TitleResponse TitleToContract(const Title& title) { return {title.ID, title.Name, title.Code, title.Description}; }

UserProfile ProfileUpdateToEntity(const UpdateUserProfileRequest& request, const UserProfile* existing,
                                  const Uuid& user_id) {
    UserProfile p;
    if (existing != nullptr) {
        // The copy keeps the stored user id, times and other fields the request cannot set;
        // user_id is used only when there is no row yet.
        p = *existing;
    } else {
        p.UserID = user_id;
    }
    // A field missing from the request leaves the stored value alone, so a request with only Bio
    // keeps the old Phone. Presence is what counts, not content: an empty FullName that is present
    // overwrites the stored one.
    if (request.FullName) p.FullName = *request.FullName;
    if (request.DisplayName) p.DisplayName = request.DisplayName;
    if (request.Phone) p.Phone = request.Phone;
    if (request.AvatarURL) p.AvatarURL = request.AvatarURL;
    if (request.JobTitle) p.JobTitle = request.JobTitle;
    if (request.EmployeeNo) p.EmployeeNo = request.EmployeeNo;
    if (request.Bio) p.Bio = request.Bio;
    if (request.Timezone) p.Timezone = request.Timezone;
    if (request.Locale) p.Locale = request.Locale;
    if (request.Preferences) p.Preferences = request.Preferences;
    if (request.NotificationPrefs) p.NotificationPrefs = request.NotificationPrefs;
    return p;
}

}  // namespace kelvora
