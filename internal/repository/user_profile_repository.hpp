#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The `user_profiles` rows. Errors are the database's, unwrapped.
class UserProfileRepository {
public:
    virtual ~UserProfileRepository() = default;

    // The row of the user, or "record not found".
    virtual Result<UserProfile> GetByUserID(const Context& ctx, const Uuid& user_id) const = 0;
    // Inserts the record (columns with defaults that it leaves empty take them); the record then holds
    // the stored row. A row of the same user that exists already is a unique violation.
    virtual Status Create(const Context& ctx, UserProfile& profile) const = 0;
    // Writes every column of the record to the user's row and sets updated_at (also in the record).
    virtual Status Update(const Context& ctx, UserProfile& profile) const = 0;
};

class UserProfileRepositoryImpl final : public UserProfileRepository {
public:
    explicit UserProfileRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<UserProfile> GetByUserID(const Context& ctx, const Uuid& user_id) const override;
    Status Create(const Context& ctx, UserProfile& profile) const override;
    Status Update(const Context& ctx, UserProfile& profile) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
