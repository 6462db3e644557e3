#pragma once

#include "internal/entities/user.hpp"
#include "internal/repository/record.hpp"

// The record descriptors of the identity tables, shared by the user, profile and title repositories.
namespace kelvora::identity_tables {

const record::Table<User>& Users();
const record::Table<UserProfile>& UserProfiles();
const record::Table<Title>& Titles();
const record::Table<Role>& Roles();
const record::Table<Permission>& Permissions();

}  // namespace kelvora::identity_tables
