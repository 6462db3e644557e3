/*
 * Writes and reads the activity log of a letter through the generic record helpers; the letter's
 * kind picks one of two tables, and both hold rows of the same entity type.
 */
#include "internal/repository/letter_activity_log_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereLetter = "letter_id = $1";
// The id breaks ties between rows of the same instant, so repeated reads give one order.
constexpr std::string_view kOldestFirst = "occurred_at, id";

const record::Table<LetterIncomingActivityLog>& LogTable(LetterKind kind) {
    return kind == LetterKind::kIncoming ? tables::ActivityLogs() : tables::OutgoingActivityLogs();
}

}  // namespace

Status LetterActivityLogRepositoryImpl::Create(const Context& ctx, LetterKind kind,
                                               LetterIncomingActivityLog& log) const {
    return record::Insert(db_, ctx, LogTable(kind), log);
}

Result<std::vector<LetterIncomingActivityLog>> LetterActivityLogRepositoryImpl::ListByLetter(
    const Context& ctx, LetterKind kind, const Uuid& letter_id) const {
    return record::Find(db_, ctx, LogTable(kind),
                        {.where = kWhereLetter, .params = {Param(letter_id)}, .order_by = kOldestFirst});
}

}  // namespace kelvora
