/*
 * Writes the recipients of incoming letters with one insert, whatever their number. Each record is
 * spread over seven parallel arrays that unnest joins again by position, and the statement is
 * queued in a WriteBatch; the overload without a batch makes one and runs it.
 */
#include "internal/repository/letter_incoming_recipient_repository.hpp"

namespace kelvora {

namespace {

// Nothing is returned, so values the database fills in itself don't reach the records.
constexpr std::string_view kInsertBulk =
    "INSERT INTO letter_incoming_recipients "
    "(letter_id, recipient_user_id, recipient_department_id, status, read_at, completed_at, created_at) "
    "SELECT letter_id, recipient_user_id, recipient_department_id, status, read_at, completed_at, created_at "
    "FROM unnest($1::uuid[], $2::uuid[], $3::uuid[], $4::text[], $5::timestamptz[], $6::timestamptz[], "
    "$7::timestamptz[]) WITH ORDINALITY "
    "AS t(letter_id, recipient_user_id, recipient_department_id, status, read_at, completed_at, created_at, n) "
    "ORDER BY n";

std::optional<std::string> Text(const std::optional<Uuid>& id) {
    return id ? std::optional<std::string>(UuidText(*id)) : std::nullopt;
}
// An unset time stays nullopt, since an empty string is no valid timestamptz.
std::optional<std::string> Text(const std::optional<Time>& t) {
    return t ? std::optional<std::string>(FormatUtc(*t)) : std::nullopt;
}

}  // namespace

Status LetterIncomingRecipientRepositoryImpl::CreateBulk(const Context& ctx,
                                                         std::vector<LetterIncomingRecipient>& recipients) const {
    WriteBatch batch;
    CreateBulk(recipients, batch);
    return batch.Run(ctx, db_);
}

// The values are copied into the arrays here, so later changes to the records don't reach the
// insert.
void LetterIncomingRecipientRepositoryImpl::CreateBulk(std::vector<LetterIncomingRecipient>& recipients,
                                                       WriteBatch& batch) const {
    if (recipients.empty()) return;
    const Time now = Now();
    std::vector<std::optional<std::string>> letters, users, departments, statuses, read, completed, created;
    for (auto& r : recipients) {
        // Overwrites a CreatedAt set by the caller, already before the batch runs, so it stays set
        // if the insert fails.
        r.CreatedAt = now;
        letters.emplace_back(UuidText(r.LetterID));
        users.push_back(Text(r.RecipientUserID));
        departments.push_back(Text(r.RecipientDepartmentID));
        statuses.emplace_back(r.Status);
        read.push_back(Text(r.ReadAt));
        completed.push_back(Text(r.CompletedAt));
        created.emplace_back(FormatUtc(now));
    }
    batch.Add({std::string(kInsertBulk),
               {ArrayParam(letters), ArrayParam(users), ArrayParam(departments), ArrayParam(statuses), ArrayParam(read),
                ArrayParam(completed), ArrayParam(created)}});
}

}  // namespace kelvora
