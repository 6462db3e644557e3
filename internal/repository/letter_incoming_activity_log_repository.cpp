#include "internal/repository/letter_incoming_activity_log_repository.hpp"

#include "internal/repository/letter_tables.hpp"
#include "internal/repository/record.hpp"

namespace kelvora {

Status LetterIncomingActivityLogRepository::Create(const Context& ctx, LetterIncomingActivityLog& log) const {
    return record::Insert(DBFromContext(ctx, db_), ctx, letter_tables::ActivityLogs(), log);
}

}  // namespace kelvora
