#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table disposition_notes; the service only reads it (the disposition history loads the notes as a
// relation of the dispositions).
class DispositionNoteRepository {
public:
    virtual ~DispositionNoteRepository() = default;

    // The notes of the dispositions in one statement, in the database's order.
    virtual Result<std::vector<DispositionNote>> ListByDispositionIDs(
        const Context& ctx, const std::vector<Uuid>& disposition_ids) const = 0;
};

class DispositionNoteRepositoryImpl final : public DispositionNoteRepository {
public:
    explicit DispositionNoteRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::vector<DispositionNote>> ListByDispositionIDs(const Context& ctx,
                                                              const std::vector<Uuid>& disposition_ids) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
