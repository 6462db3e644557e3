#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_incoming_activity_logs: rows are only inserted.
class LetterIncomingActivityLogRepository {
public:
    virtual ~LetterIncomingActivityLogRepository() = default;

    // The database makes the id; occurred_at is now; the context map is written as its JSON text.
    virtual Status Create(const Context& ctx, LetterIncomingActivityLog& log) const = 0;
};

class LetterIncomingActivityLogRepositoryImpl final : public LetterIncomingActivityLogRepository {
public:
    explicit LetterIncomingActivityLogRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterIncomingActivityLog& log) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
