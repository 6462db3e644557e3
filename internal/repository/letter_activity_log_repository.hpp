#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The activity logs of both registers (letter_incoming_activity_logs, letter_outgoing_activity_logs):
// rows are only inserted. An incoming letter's rows go in with their chain rows (LetterChainWriter).
class LetterActivityLogRepository {
public:
    virtual ~LetterActivityLogRepository() = default;

    // One row into the log of the letter's register. The service makes the id; occurred_at is now; the
    // context map is written as its JSON text.
    virtual Status Create(const Context& ctx, LetterKind kind, LetterIncomingActivityLog& log) const = 0;
    // The letter's rows, oldest first.
    virtual Result<std::vector<LetterIncomingActivityLog>> ListByLetter(const Context& ctx, LetterKind kind,
                                                                        const Uuid& letter_id) const = 0;
};

class LetterActivityLogRepositoryImpl final : public LetterActivityLogRepository {
public:
    explicit LetterActivityLogRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterKind kind, LetterIncomingActivityLog& log) const override;
    Result<std::vector<LetterIncomingActivityLog>> ListByLetter(const Context& ctx, LetterKind kind,
                                                                const Uuid& letter_id) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
