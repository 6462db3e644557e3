#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/master.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The priorities and institutions of a page of letters, one statement each. Like the catalogue
// repositories it always reads through the pool and never joins a transaction.
// What a page of letters needs besides the letters; each read succeeds or fails on its own.
struct LetterPageReads {
    Result<std::vector<LetterIncomingAttachment>> attachments;
    Result<std::vector<Priority>> priorities;
    Result<std::vector<Institution>> institutions;
};

class LetterPageRepository {
public:
    explicit LetterPageRepository(DbExecutor db) : db_(db) {}

    Result<std::vector<Priority>> PrioritiesByIDs(const Context& ctx, const std::vector<Uuid>& ids) const;
    Result<std::vector<Institution>> InstitutionsByIDs(const Context& ctx, const std::vector<Uuid>& ids) const;
    // The attachments of the letters and the priorities and institutions by id, as ListByLetters,
    // PrioritiesByIDs and InstitutionsByIDs read them, in one round trip. An empty list reads nothing.
    LetterPageReads PageReads(const Context& ctx, const std::vector<Uuid>& letter_ids,
                              const std::vector<Uuid>& priority_ids, const std::vector<Uuid>& institution_ids) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
