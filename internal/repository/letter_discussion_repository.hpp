#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table letter_incoming_discussions, and the users the discussion listing shows.
class LetterDiscussionRepository {
public:
    virtual ~LetterDiscussionRepository() = default;

    // Inserts the row with the id the record holds (a new one when it is nil).
    virtual Status Create(const Context& ctx, LetterDiscussion& discussion) const = 0;
    // "record not found" when no row has the id.
    virtual Result<LetterDiscussion> Get(const Context& ctx, const Uuid& id) const = 0;
    // Writes message, mentions and edited_at (now when the record has none) and updated_at, also into
    // the record.
    virtual Status Update(const Context& ctx, LetterDiscussion& discussion) const = 0;
    // The letter's discussions oldest first, with their authors and the authors' profiles.
    virtual Result<std::vector<LetterDiscussion>> ListByLetter(const Context& ctx, const Uuid& letter_id) const = 0;
    // The users with the ids, with their profiles; an empty list issues nothing.
    virtual Result<std::vector<User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
};

class LetterDiscussionRepositoryImpl final : public LetterDiscussionRepository {
public:
    explicit LetterDiscussionRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterDiscussion& discussion) const override;
    Result<LetterDiscussion> Get(const Context& ctx, const Uuid& id) const override;
    Status Update(const Context& ctx, LetterDiscussion& discussion) const override;
    Result<std::vector<LetterDiscussion>> ListByLetter(const Context& ctx, const Uuid& letter_id) const override;
    Result<std::vector<User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
