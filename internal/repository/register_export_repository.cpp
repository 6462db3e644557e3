/*
 * Reads the incoming and outgoing letter registers one batch at a time and writes the export's log
 * entry. Both reads take the same path: the list's own filter condition is rendered first,
 * BatchSql adds the period, the key of the previous batch and the limit, and the result goes
 * between a head and a tail specific to the register. These steps share one parameter list whose
 * size numbers the placeholders, so text and values have to be added together and in the same
 * order.
 */
#include "internal/repository/register_export_repository.hpp"

#include "internal/repository/list_keys.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

// A batch's ids come from the list's own index walk (its condition, newest first, id breaking ties);
// only the batch's rows are then read with what they show.
constexpr std::string_view kIncomingHead =
    "SELECT l.id, l.created_at, l.letter_number, l.reference_number, l.received_date, l.due_date, "
    "i.name AS party_institution, l.subject, l.status, p.name AS priority, "
    "(SELECT string_agg(a.file_name, E'\\n' ORDER BY a.uploaded_at) FROM letter_incoming_attachments a "
    "WHERE a.letter_id = l.id) AS attachments "
    "FROM (SELECT id, created_at FROM letters_incoming_search WHERE ";
// The limit is applied inside k, but a join does not promise to keep its input's order, so the
// sort is repeated here. The left joins keep a letter without a sender institution or priority,
// with null in those columns.
constexpr std::string_view kIncomingTail =
    ") k JOIN letters_incoming l ON l.id = k.id "
    "LEFT JOIN institutions i ON i.id = l.sender_institution_id "
    "LEFT JOIN priorities p ON p.id = l.priority_id ORDER BY k.created_at DESC, k.id DESC";
// The inner select takes whole rows of letters_outgoing, so no second lookup by id is needed as
// for incoming letters. For a letter without attachments string_agg gives null, not an empty
// string.
constexpr std::string_view kOutgoingHead =
    "SELECT l.id, l.created_at, l.letter_number, l.approved_at, l.sent_at, l.recipient_name AS party_name, "
    "i.name AS party_institution, l.subject, l.status, p.name AS priority, "
    "(SELECT string_agg(a.file_name, E'\\n' ORDER BY a.uploaded_at) FROM letter_outgoing_attachments a "
    "WHERE a.letter_id = l.id) AS attachments "
    "FROM (SELECT * FROM letters_outgoing WHERE ";
constexpr std::string_view kOutgoingTail =
    ") l LEFT JOIN institutions i ON i.id = l.recipient_institution_id "
    "LEFT JOIN priorities p ON p.id = l.priority_id ORDER BY l.created_at DESC, l.id DESC";
// This order must agree with the (created_at, id) key condition in BatchSql; otherwise a batch
// could skip or repeat letters. The text ends in $ so that the parameter's number can be appended.
constexpr std::string_view kNewestFirst = " ORDER BY created_at DESC, id DESC LIMIT $";
constexpr std::string_view kAndFrom = " AND created_at >= $";
// A letter created exactly on a boundary belongs to the later of two adjoining periods, so it is
// not exported twice.
constexpr std::string_view kAndTo = " AND created_at < $";

// The shape of both reads, matched by column name.
const record::Table<RegisterRow>& RowShape() {
    // Built on the first call and shared afterwards. Neither read returns every column: the
    // incoming one has no approved_at, sent_at or party_name, the outgoing one no
    // reference_number, received_date or due_date. An alias renamed in the SQL must be renamed
    // here too.
    static const record::Table<RegisterRow> shape("register_row", {"id"},
                                                  {
                                                      record::Col<&RegisterRow::ID>("id"),
                                                      record::Col<&RegisterRow::CreatedAt>("created_at"),
                                                      record::Col<&RegisterRow::LetterNumber>("letter_number"),
                                                      record::Col<&RegisterRow::ReferenceNumber>("reference_number"),
                                                      record::Col<&RegisterRow::ReceivedDate>("received_date"),
                                                      record::Col<&RegisterRow::DueDate>("due_date"),
                                                      record::Col<&RegisterRow::ApprovedAt>("approved_at"),
                                                      record::Col<&RegisterRow::SentAt>("sent_at"),
                                                      record::Col<&RegisterRow::PartyName>("party_name"),
                                                      record::Col<&RegisterRow::PartyInstitution>("party_institution"),
                                                      record::Col<&RegisterRow::Subject>("subject"),
                                                      record::Col<&RegisterRow::Status>("status"),
                                                      record::Col<&RegisterRow::Priority>("priority"),
                                                      record::Col<&RegisterRow::Attachments>("attachments"),
                                                  });
    return shape;
}

// The batch's statement: the list's condition, then the period, the key and the limit.
std::string BatchSql(std::string_view head, std::string where, std::string_view tail, const RegisterBatch& batch,
                     Params& params) {
    // The value is pushed before its number is taken because placeholders count from $1. With two
    // filter parameters, From becomes $3, To $4 and, when there is no key, the limit $5.
    if (batch.From) {
        params.push_back(Param(*batch.From));
        where += kAndFrom;
        where += std::to_string(params.size());
    }
    if (batch.To) {
        params.push_back(Param(*batch.To));
        where += kAndTo;
        where += std::to_string(params.size());
    }
    // A letter that sorts ahead of the key does not shift the batches still to come, as it would
    // with an OFFSET. The call appends its own parameters, so it must stay before the limit is
    // numbered.
    if (batch.After) where += AfterKeyCondition("created_at", "id", *batch.After, params);
    params.push_back(Param(batch.Limit));
    // The list's condition must not be empty: the head ends in WHERE and the period terms begin
    // with AND.
    std::string sql(head);
    sql += where;
    sql += kNewestFirst;
    sql += std::to_string(params.size());
    sql += tail;
    return sql;
}

}  // namespace

Result<std::vector<RegisterRow>> RegisterExportRepositoryImpl::Incoming(const Context& ctx,
                                                                        const LetterListFilter& filter,
                                                                        const RegisterBatch& batch) const {
    Params params;
    // LetterListCondition runs as an argument, so the filter's parameters are in place, with the
    // lowest numbers, before BatchSql adds its own.
    std::string sql = BatchSql(kIncomingHead, LetterListCondition(filter, params), kIncomingTail, batch, params);
    return record::Select(db_, ctx, RowShape(), sql, params);
}

Result<std::vector<RegisterRow>> RegisterExportRepositoryImpl::Outgoing(const Context& ctx,
                                                                        const OutgoingListFilter& filter,
                                                                        const RegisterBatch& batch) const {
    Params params;
    // This condition is applied to letters_outgoing itself, the incoming one to
    // letters_incoming_search, so each must use column names of its own table.
    std::string sql = BatchSql(kOutgoingHead, OutgoingListCondition(filter, params), kOutgoingTail, batch, params);
    return record::Select(db_, ctx, RowShape(), sql, params);
}

// The entry is handed on as a modifiable reference, so a caller should not count on it being
// unchanged afterwards.
Status RegisterExportRepositoryImpl::Log(const Context& ctx, RegisterActivityLog& log) const {
    return record::Insert(db_, ctx, tables::RegisterActivityLogs(), log);
}

}  // namespace kelvora
