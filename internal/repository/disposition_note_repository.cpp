/*
 * Loads the notes of many dispositions together by handing their ids to FindByKeys, which matches
 * them against the disposition_id column.
 */
#include "internal/repository/disposition_note_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

Result<std::vector<DispositionNote>> DispositionNoteRepositoryImpl::ListByDispositionIDs(
    const Context& ctx, const std::vector<Uuid>& disposition_ids) const {
    return record::FindByKeys(db_, ctx, tables::DispositionNotes(), "disposition_id", disposition_ids);
}

}  // namespace kelvora
