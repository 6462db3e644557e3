/*
 * Runs the PostgreSQL statements that keep case files and the letters filed in them. Plain row
 * work goes through the record helpers over tables::CaseFiles(), while the link table
 * case_file_letters is handled by the SQL constants here. A link names its letter by kind and id,
 * so statements that need the letter join the register of that kind and drop rows with deleted_at
 * set. The methods share nothing but db_, and adding or removing a link looks at no file status; a
 * caller that depends on the status takes GetForUpdate first, in the same transaction.
 */
#include "internal/repository/case_file_repository.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/repository/tables.hpp"
#include "internal/repository/text_search.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
// The id breaks ties: without it, files sharing a created_at could change places between two
// statements, and a page taken by offset could repeat or miss one.
constexpr std::string_view kNewestFirst = "created_at DESC, id DESC";
// lower(x) LIKE lower(q) is exactly x ILIKE q, over trigram indexes of the lower-cased columns; a term
// they cannot look up uses the same test in a form no index matches.
constexpr std::string_view kWhereStatus = "status = ${}";
// fmt replaces {0} and leaves the dollar sign, so with two parameters bound both tests read
// lower($2) and a single value serves both columns.
constexpr std::string_view kWhereQuery = "(lower(code) LIKE lower(${0}) OR lower(title) LIKE lower(${0}))";
// Appending an empty string leaves the compared text as it was but makes the expression differ
// from the indexed one.
constexpr std::string_view kWhereQueryScan =
    "((lower(code) || '') LIKE lower(${0}) OR (lower(title) || '') LIKE lower(${0}))";

// The letters of both registers that are live, per file.
constexpr std::string_view kLetterCounts =
    "SELECT c.case_file_id, count(*) AS letters FROM case_file_letters c "
    "LEFT JOIN letters_incoming i ON c.letter_kind = 'incoming' AND i.id = c.letter_id AND i.deleted_at IS NULL "
    "LEFT JOIN letters_outgoing o ON c.letter_kind = 'outgoing' AND o.id = c.letter_id AND o.deleted_at IS NULL "
    "WHERE c.case_file_id = ANY($1) AND (i.id IS NOT NULL OR o.id IS NOT NULL) GROUP BY c.case_file_id";
// A link that exists already gives zero affected rows instead of a unique violation, which would
// abort the caller's transaction.
constexpr std::string_view kAddLetter =
    "INSERT INTO case_file_letters (case_file_id, letter_kind, letter_id, added_by, added_at) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";
constexpr std::string_view kRemoveLetter =
    "DELETE FROM case_file_letters WHERE case_file_id = $1 AND letter_kind = $2 AND letter_id = $3";
// An incoming letter's date is its received date, an outgoing one's its dispatch or else its creation.
constexpr std::string_view kLetters =
    "SELECT 'incoming' AS kind, l.id, l.letter_number, l.subject, l.status, l.received_date AS date "
    "FROM case_file_letters c JOIN letters_incoming l ON l.id = c.letter_id AND l.deleted_at IS NULL "
    "WHERE c.case_file_id = $1 AND c.letter_kind = 'incoming' "
    "UNION ALL "
    "SELECT 'outgoing', o.id, o.letter_number, o.subject, o.status, COALESCE(o.sent_at, o.created_at) "
    "FROM case_file_letters c JOIN letters_outgoing o ON o.id = c.letter_id AND o.deleted_at IS NULL "
    "WHERE c.case_file_id = $1 AND c.letter_kind = 'outgoing' "
    "ORDER BY date, id";
// The braces take the case file columns under the alias f. The letter's register is not joined, so
// a letter with deleted_at set still finds its files.
constexpr std::string_view kHoldingLetter =
    "SELECT {} FROM case_files f JOIN case_file_letters c ON c.case_file_id = f.id "
    "WHERE c.letter_kind = $1 AND c.letter_id = $2 ORDER BY f.created_at DESC, f.id DESC";

// The names are the output columns of kLetters, which a UNION takes from its first SELECT; a
// column renamed or added there has to change here too.
const record::Table<CaseFileEntry>& EntryRows() {
    static const record::Table<CaseFileEntry> shape("case_file_entry", {"id"},
                                                    {
                                                        record::Col<&CaseFileEntry::Kind>("kind"),
                                                        record::Col<&CaseFileEntry::ID>("id"),
                                                        record::Col<&CaseFileEntry::LetterNumber>("letter_number"),
                                                        record::Col<&CaseFileEntry::Subject>("subject"),
                                                        record::Col<&CaseFileEntry::Status>("status"),
                                                        record::Col<&CaseFileEntry::Date>("date"),
                                                    });
    return shape;
}

}  // namespace

Status CaseFileRepositoryImpl::Create(const Context& ctx, CaseFile& file) const {
    return record::Insert(db_, ctx, tables::CaseFiles(), file);
}

Result<CaseFile> CaseFileRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::CaseFiles(), kWhereId, {Param(id)});
}

Result<CaseFile> CaseFileRepositoryImpl::GetForUpdate(const Context& ctx, const Uuid& id) const {
    return record::FirstForUpdate(db_, ctx, tables::CaseFiles(), kWhereId, {Param(id)});
}

Result<Time> CaseFileRepositoryImpl::UpdateColumns(const Context& ctx, const Uuid& id,
                                                   const record::Assignments& values) const {
    return record::UpdateColumns(db_, ctx, tables::CaseFiles(), id, values);
}

// Each filter binds its value first and then formats its condition with params.size(), so the
// placeholder is the number of the value just added. With status "open" and query "tax" the
// conditions use $1 and $2 and the values are "open" and "%tax%"; with the query alone it is $1.
Result<CaseFilePage> CaseFileRepositoryImpl::List(const Context& ctx, const CaseFileListFilter& filter) const {
    std::vector<std::string> conditions;
    Params params;
    if (filter.Status) {
        params.push_back(Param(*filter.Status));
        conditions.push_back(fmt::format(fmt::runtime(kWhereStatus), params.size()));
    }
    if (filter.Query) {
        params.push_back(Param("%" + *filter.Query + "%"));
        conditions.push_back(
            fmt::format(fmt::runtime(TrigramSearchable(*filter.Query) ? kWhereQuery : kWhereQueryScan), params.size()));
    }
    const std::string where = record::And({conditions.begin(), conditions.end()});
    // A negative offset, which PostgreSQL refuses, becomes 0: -5 reads the first page. The limit
    // goes through unchanged.
    auto page = record::FindCounted(db_, ctx, tables::CaseFiles(),
                                    {.where = where,
                                     .params = std::move(params),
                                     .order_by = kNewestFirst,
                                     .limit = filter.Limit,
                                     .offset = std::max<std::int64_t>(filter.Offset, 0)});
    if (!page) return Fail(page.error());
    return CaseFilePage{std::move(page->rows), page->total};
}

// The joins of kLetterCounts test the kind, so a link can match only its own register, and one
// whose letter is deleted matches neither and is filtered out. A file with three incoming links,
// one of them deleted, and one outgoing link counts 3. Files without live letters give no pair and
// the order is not fixed, so match the result by id, not by position.
Result<std::vector<std::pair<Uuid, std::int64_t>>> CaseFileRepositoryImpl::LetterCounts(
    const Context& ctx, const std::vector<Uuid>& ids) const {
    std::vector<std::pair<Uuid, std::int64_t>> out;
    // No ids means no counts, and the database is not asked.
    if (ids.empty()) return out;
    auto rows = db_.Read(ctx, kLetterCounts, {ArrayParam(ids)});
    if (!rows) return Fail(rows.error());
    for (int r = 0; r < rows->size(); ++r) {
        auto id = rows->Get<Uuid>(r, 0);
        if (!id) return Fail(id.error());
        auto n = rows->Get<std::int64_t>(r, 1);
        if (!n) return Fail(n.error());
        out.emplace_back(*id, *n);
    }
    return out;
}

Result<bool> CaseFileRepositoryImpl::AddLetter(const Context& ctx, CaseFileLetter& link) const {
    // Set before the insert because the statement binds it; the caller's link carries this time
    // even when the insert then adds nothing.
    link.AddedAt = Now();
    auto rows = db_.Exec(ctx, kAddLetter,
                         {Param(link.CaseFileID), Param(link.LetterKind), Param(link.LetterID), Param(link.AddedBy),
                          Param(link.AddedAt)});
    if (!rows) return Fail(rows.error());
    return rows->affected() == 1;
}

Result<bool> CaseFileRepositoryImpl::RemoveLetter(const Context& ctx, const Uuid& case_file_id, LetterKind kind,
                                                  const Uuid& letter_id) const {
    // Only the link is deleted; the letter stays in its register.
    auto rows = db_.Exec(ctx, kRemoveLetter, {Param(case_file_id), Param(LetterKindName(kind)), Param(letter_id)});
    if (!rows) return Fail(rows.error());
    return rows->affected() == 1;
}

Result<std::vector<CaseFileEntry>> CaseFileRepositoryImpl::Letters(const Context& ctx, const Uuid& case_file_id) const {
    return record::Select(db_, ctx, EntryRows(), kLetters, {Param(case_file_id)});
}

Result<std::vector<CaseFile>> CaseFileRepositoryImpl::HoldingLetter(const Context& ctx, LetterKind kind,
                                                                    const Uuid& letter_id) const {
    // Built on the first call and kept for later ones, as the select list does not depend on the
    // arguments.
    static const std::string sql = fmt::format(fmt::runtime(kHoldingLetter), tables::CaseFiles().SelectList("f"));
    auto rows = db_.Read(ctx, sql, {Param(LetterKindName(kind)), Param(letter_id)});
    if (!rows) return Fail(rows.error());
    return record::ReadAll(tables::CaseFiles(), *rows);
}

}  // namespace kelvora
