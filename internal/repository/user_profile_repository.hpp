#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The `user_profiles` rows, on the shared pool (never inside a caller's transaction). Errors are the
// database's, unwrapped. Virtual so that a service's rules can be tested with a stand-in.
class UserProfileRepository {
public:
    explicit UserProfileRepository(DbExecutor db) : db_(db) {}
    virtual ~UserProfileRepository() = default;

    // The row of the user, or "record not found".
    virtual Result<UserProfile> GetByUserID(const Context& ctx, const Uuid& user_id);
    // Inserts the record (columns with defaults that it leaves empty take them); the record then holds
    // the stored row. A row of the same user that exists already is a unique violation.
    virtual Status Create(const Context& ctx, UserProfile& profile);
    // Writes every column of the record to the user's row and sets updated_at (also in the record).
    virtual Status Update(const Context& ctx, UserProfile& profile);

private:
    DbExecutor db_;
};

}  // namespace kelvora
