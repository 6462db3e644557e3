/*
 * Passes new activity log records to the shared record insert, with the table description
 * supplying the mapping for the row.
 */
#include "internal/repository/letter_incoming_activity_log_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

Status LetterIncomingActivityLogRepositoryImpl::Create(const Context& ctx, LetterIncomingActivityLog& log) const {
    return record::Insert(db_, ctx, tables::ActivityLogs(), log);
}

}  // namespace kelvora
