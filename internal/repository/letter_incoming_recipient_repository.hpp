#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_incoming_recipients. Takes part in the transaction the context carries.
class LetterIncomingRecipientRepository {
public:
    explicit LetterIncomingRecipientRepository(DbExecutor db) : db_(db) {}

    // All rows in one insert; an empty list issues nothing.
    Status CreateBulk(const Context& ctx, std::vector<LetterIncomingRecipient>& recipients) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
