#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_incoming_activity_logs: rows are only inserted. Takes part in the transaction the
// context carries.
class LetterIncomingActivityLogRepository {
public:
    explicit LetterIncomingActivityLogRepository(DbExecutor db) : db_(db) {}

    // The database makes the id; occurred_at is now; the context map is written as its JSON text.
    Status Create(const Context& ctx, LetterIncomingActivityLog& log) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
