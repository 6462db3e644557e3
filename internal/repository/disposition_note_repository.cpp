#include "internal/repository/disposition_note_repository.hpp"

#include "internal/repository/letter_tables.hpp"
#include "internal/repository/record.hpp"

namespace kelvora {

Result<std::vector<DispositionNote>> DispositionNoteRepository::ListByDispositionIDs(
    const Context& ctx, const std::vector<Uuid>& disposition_ids) const {
    return record::FindByKeys(DBFromContext(ctx, db_), ctx, letter_tables::DispositionNotes(), "disposition_id",
                              disposition_ids);
}

}  // namespace kelvora
