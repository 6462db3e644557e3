#pragma once

#include <boost/container_hash/hash.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// One active role link of a user, as the batch role read returns it.
struct UserRoleRow {
    Uuid UserID{};
    Uuid RoleID{};
    std::string Name;
    std::string Code;
};

using UserRolesByID = std::unordered_map<Uuid, std::vector<UserRoleRow>, boost::hash<Uuid>>;

struct UserListFilter {
    std::optional<std::string> Search;
    std::optional<std::string> RoleCode;
    std::optional<bool> IsActive;
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
    // false: the page alone, Total stays 0 (the mention list shows no total, and counting every match
    // of a one-letter search would grow with the directory).
    bool Counted = true;
};

struct UserPage {
    std::vector<User> Users;
    std::int64_t Total = 0;
};

// A user with profile and departments, and its active roles (id, name and code of each).
struct UserWithRoles {
    User user;
    std::vector<Role> roles;
};

// Reads of the user directory and the password write. Users are loaded with their profile and every
// department link. Errors are the database's (or "record not found"), unwrapped.
class UserRepository {
public:
    virtual ~UserRepository() = default;
    virtual Result<User> GetByID(const Context& ctx, const Uuid& id) const = 0;
    // The user and its active roles in one statement: the read behind every guarded request.
    virtual Result<UserWithRoles> GetByIDWithRoles(const Context& ctx, const Uuid& id) const = 0;
    // Only what the guard needs, in one cheap statement.
    virtual Result<UserCaller> GetCallerByID(const Context& ctx, const Uuid& id) const = 0;
    // Exact match, letter case included.
    virtual Result<User> GetByEmail(const Context& ctx, const std::string& email) const = 0;
    virtual Result<std::vector<Role>> GetRolesByUserID(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<std::vector<Permission>> GetPermissionsByUserID(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<UserRolesByID> GetRolesByUserIDs(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
    // The distinct count of matching users, then one page of them ordered by id.
    virtual Result<UserPage> ListWithFilters(const Context& ctx, const UserListFilter& filter) const = 0;
    virtual Status UpdatePassword(const Context& ctx, const Uuid& id, const std::string& hash) const = 0;
};

class UserRepositoryImpl final : public UserRepository {
public:
    explicit UserRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<User> GetByID(const Context& ctx, const Uuid& id) const override;
    Result<UserWithRoles> GetByIDWithRoles(const Context& ctx, const Uuid& id) const override;
    Result<UserCaller> GetCallerByID(const Context& ctx, const Uuid& id) const override;
    Result<User> GetByEmail(const Context& ctx, const std::string& email) const override;
    Result<std::vector<Role>> GetRolesByUserID(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<Permission>> GetPermissionsByUserID(const Context& ctx, const Uuid& id) const override;
    Result<UserRolesByID> GetRolesByUserIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;
    Result<UserPage> ListWithFilters(const Context& ctx, const UserListFilter& filter) const override;
    Status UpdatePassword(const Context& ctx, const Uuid& id, const std::string& hash) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
