#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table letter_incoming_discussions, and the users the discussion listing shows. Takes part in the
// transaction the context carries.
class LetterDiscussionRepository {
public:
    explicit LetterDiscussionRepository(DbExecutor db) : db_(db) {}

    // Inserts the row with the id the record holds (a new one when it is nil).
    Status Create(const Context& ctx, LetterDiscussion& discussion) const;
    // "record not found" when no row has the id.
    Result<LetterDiscussion> Get(const Context& ctx, const Uuid& id) const;
    // Writes message, mentions and edited_at (now when the record has none) and updated_at, also into
    // the record.
    Status Update(const Context& ctx, LetterDiscussion& discussion) const;
    // The letter's discussions oldest first, with their authors and the authors' profiles.
    Result<std::vector<LetterDiscussion>> ListByLetter(const Context& ctx, const Uuid& letter_id) const;
    // The users with the ids, with their profiles; an empty list issues nothing.
    Result<std::vector<User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
