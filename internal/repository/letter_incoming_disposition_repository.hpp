#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table letter_incoming_dispositions.
class LetterIncomingDispositionRepository {
public:
    virtual ~LetterIncomingDispositionRepository() = default;

    virtual Status Create(const Context& ctx, LetterIncomingDisposition& disposition) const = 0;
    // The letter's dispositions, oldest first, with Department, Departments.Department,
    // ActionSelections.Action and DispositionNotes.User: one statement per relation for all of them.
    virtual Result<std::vector<LetterIncomingDisposition>> ListByLetter(const Context& ctx,
                                                                        const Uuid& letter_id) const = 0;
    // Loads those relations into dispositions read elsewhere, the same way.
    virtual Status LoadRelations(const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) const = 0;
};

class LetterIncomingDispositionRepositoryImpl final : public LetterIncomingDispositionRepository {
public:
    explicit LetterIncomingDispositionRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterIncomingDisposition& disposition) const override;
    Result<std::vector<LetterIncomingDisposition>> ListByLetter(const Context& ctx,
                                                                const Uuid& letter_id) const override;
    Status LoadRelations(const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
