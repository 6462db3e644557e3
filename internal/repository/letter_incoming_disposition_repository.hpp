#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table letter_incoming_dispositions. Takes part in the transaction the context carries.
class LetterIncomingDispositionRepository {
public:
    explicit LetterIncomingDispositionRepository(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterIncomingDisposition& disposition) const;
    // The letter's dispositions, oldest first, with Department, Departments.Department,
    // ActionSelections.Action and DispositionNotes.User: one statement per relation for all of them.
    Result<std::vector<LetterIncomingDisposition>> ListByLetter(const Context& ctx, const Uuid& letter_id) const;
    // Loads those relations into dispositions read elsewhere, the same way.
    Status LoadRelations(const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
