/*
 * Stores and reads the attachment rows of incoming and outgoing letters through one record type,
 * with the letter kind choosing the table. The insert takes parallel arrays and goes into a
 * WriteBatch, whose callback replaces the caller's records with the rows the database returned;
 * the overload without a batch makes one and runs it at once. With a store configured, a second
 * statement in the same batch ends the pending text extraction of files outside it. Reads go
 * through the record helpers, and the statement and row reader for several letters are split so
 * that they can also run beside other queries.
 */
#include "internal/repository/letter_incoming_attachment_repository.hpp"

#include "internal/entities/attachment_text.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/util/url.hpp"

namespace kelvora {

namespace {

// One statement for any number of rows; ORDER BY n keeps the request's order.
constexpr std::string_view kInsertBulk =
    "INSERT INTO letter_incoming_attachments (id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at) "
    "SELECT id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at "
    "FROM unnest($7::uuid[], $1::uuid[], $2::text[], $3::text[], $4::text[], $5::uuid[], $6::timestamptz[]) "
    "WITH ORDINALITY AS t(id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at, n) ORDER BY n "
    "RETURNING id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at";
// The same for the outgoing register's attachments.
constexpr std::string_view kInsertBulkOutgoing =
    "INSERT INTO letter_outgoing_attachments (id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at) "
    "SELECT id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at "
    "FROM unnest($7::uuid[], $1::uuid[], $2::text[], $3::text[], $4::text[], $5::uuid[], $6::timestamptz[]) "
    "WITH ORDINALITY AS t(id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at, n) ORDER BY n "
    "RETURNING id, letter_id, file_url, file_name, file_type, uploaded_by, uploaded_at";
// The jobs the insert's trigger queued for files outside the store end at once: no worker would read them.
constexpr std::string_view kExternal =
    "UPDATE attachment_texts SET status = 'external', reason = $3, extracted_at = $4 "
    "WHERE letter_kind = $1 AND attachment_id = ANY($2::uuid[]) AND status = 'pending'";
constexpr std::string_view kWhereLetter = "letter_id = $1";
// $1 is one array, so the SQL text is the same for one letter or fifty.
constexpr std::string_view kWhereLetters = "letter_id = ANY($1)";
// Rows of one CreateBulk share a single uploaded_at, so this leaves their order among themselves
// open.
constexpr std::string_view kOrderUploaded = "uploaded_at ASC";

// A missing id stays nullopt instead of becoming "", which PostgreSQL could not cast to uuid.
std::optional<std::string> Text(const std::optional<Uuid>& id) {
    return id ? std::optional<std::string>(UuidText(*id)) : std::nullopt;
}

const record::Table<LetterIncomingAttachment>& AttachmentTable(LetterKind kind) {
    return kind == LetterKind::kIncoming ? tables::Attachments() : tables::OutgoingAttachments();
}

}  // namespace

// A file counts as held when an object key can be taken from its URL under this host and bucket;
// the key itself is dropped.
bool AttachmentStore::Holds(std::string_view file_url) const {
    return ObjectKeyUnder(file_url, host_url, bucket).has_value();
}

Status LetterIncomingAttachmentRepositoryImpl::CreateBulk(const Context& ctx,
                                                          std::vector<LetterIncomingAttachment>& attachments) const {
    WriteBatch batch;
    CreateBulk(attachments, batch);
    return batch.Run(ctx, db_);
}

// The callback keeps a reference to the vector, so it must outlive the batch's run and keep its
// size until then.
void LetterIncomingAttachmentRepositoryImpl::CreateBulk(std::vector<LetterIncomingAttachment>& attachments,
                                                        WriteBatch& batch) const {
    if (attachments.empty()) return;
    const Time now = Now();
    std::vector<std::optional<std::string>> ids, letters, urls, names, types, uploaders, times, outside;
    for (auto& a : attachments) {
        // The id is made here because the second statement has to name the row before the insert
        // has run.
        a.ID = NewUuid();
        a.UploadedAt = now;
        ids.emplace_back(UuidText(a.ID));
        // With three files, one of them elsewhere, outside gets one id while each insert array
        // gets three entries.
        if (!store_.host_url.empty() && !store_.Holds(a.FileURL)) outside.emplace_back(UuidText(a.ID));
        letters.emplace_back(UuidText(a.LetterID));
        urls.emplace_back(a.FileURL);
        names.emplace_back(a.FileName);
        types.emplace_back(a.FileType);
        uploaders.push_back(Text(a.UploadedBy));
        times.emplace_back(FormatUtc(now));
    }
    // A copy, so that the callback doesn't capture this and can run without the repository.
    const LetterKind kind = kind_;
    // The parameters follow $1 to $7 and not the column order: ids come last, yet fill the first
    // column.
    batch.Add({std::string(kind == LetterKind::kIncoming ? kInsertBulk : kInsertBulkOutgoing),
               {ArrayParam(letters), ArrayParam(urls), ArrayParam(names), ArrayParam(types), ArrayParam(uploaders),
                ArrayParam(times), ArrayParam(ids)}},
              [&attachments, kind](Result<Rows>& rows) -> Status {
                  if (!rows) return Fail(rows.error());
                  auto stored = record::ReadAll(AttachmentTable(kind), *rows);
                  if (!stored) return Fail(stored.error());
                  // Three records sent and two rows back fail here, before the caller's vector is
                  // replaced.
                  if (stored->size() != attachments.size()) {
                      return Fail(Error::Internal("attachment insert returned other rows"));
                  }
                  // The whole vector is replaced, so pointers and references to its old elements
                  // are no longer valid.
                  attachments = std::move(*stored);
                  return {};
              });
    if (!outside.empty()) {
        // Added after the insert, whose trigger queues the jobs this updates.
        batch.Add({std::string(kExternal),
                   {Param(kind == LetterKind::kIncoming ? "incoming" : "outgoing"), ArrayParam(outside),
                    Param(attachment_text_reason::kOutsideStore), Param(now)}});
    }
}

Result<std::vector<LetterIncomingAttachment>> LetterIncomingAttachmentRepositoryImpl::ListByLetter(
    const Context& ctx, const Uuid& letter_id) const {
    return record::Find(db_, ctx, AttachmentTable(kind_),
                        {.where = kWhereLetter, .params = {Param(letter_id)}, .order_by = kOrderUploaded});
}

// Static, so the kind comes from the caller and not from kind_.
Statement LetterIncomingAttachmentRepositoryImpl::ListByLettersStatement(const std::vector<Uuid>& letter_ids,
                                                                         LetterKind kind) {
    return record::FindStatement(
        AttachmentTable(kind),
        {.where = kWhereLetters, .params = {ArrayParam(letter_ids)}, .order_by = kOrderUploaded});
}

// Rows of both registers are read with the incoming mapping, which holds only while the two tables
// keep the same columns.
Result<std::vector<LetterIncomingAttachment>> LetterIncomingAttachmentRepositoryImpl::ReadAttachments(
    const Rows& rows) {
    return record::ReadAll(tables::Attachments(), rows);
}

Result<std::vector<LetterIncomingAttachment>> LetterIncomingAttachmentRepositoryImpl::ListByLetters(
    const Context& ctx, const std::vector<Uuid>& letter_ids) const {
    if (letter_ids.empty()) return std::vector<LetterIncomingAttachment>{};
    Statement st = ListByLettersStatement(letter_ids, kind_);
    auto rows = db_.Exec(ctx, st.sql, st.params);
    if (!rows) return Fail(rows.error());
    return ReadAttachments(*rows);
}

}  // namespace kelvora
