/*
 * Links dispositions to departments with a single insert for the whole list. The records are split
 * into one array per column, unnest joins them into rows again, and the rows the database returns
 * replace the caller's records.
 */
#include "internal/repository/letter_incoming_disposition_department_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kInsertBulk =
    "INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, department_id, created_at) "
    "SELECT letter_incoming_disposition_id, department_id, created_at "
    "FROM unnest($1::uuid[], $2::uuid[], $3::timestamptz[]) WITH ORDINALITY "
    "AS t(letter_incoming_disposition_id, department_id, created_at, n) ORDER BY n "
    "RETURNING id, letter_incoming_disposition_id, department_id, created_at";

}  // namespace

Status LetterIncomingDispositionDepartmentRepositoryImpl::CreateBulk(
    const Context& ctx, std::vector<LetterIncomingDispositionDepartment>& departments) const {
    // Unlike the attachment insert, where an empty list succeeds, this is an error, so callers
    // must have at least one department.
    if (departments.empty()) return Fail(Error::Internal("empty slice found"));
    const Time now = Now();
    std::vector<std::optional<std::string>> dispositions, ids, times;
    // The three arrays must grow together, since unnest matches their elements by position:
    // element 2 of each makes row 2.
    for (auto& d : departments) {
        d.CreatedAt = now;
        dispositions.emplace_back(UuidText(d.LetterIncomingDispositionID));
        ids.emplace_back(UuidText(d.DepartmentID));
        times.emplace_back(FormatUtc(now));
    }
    auto rows = db_.Exec(ctx, kInsertBulk, {ArrayParam(dispositions), ArrayParam(ids), ArrayParam(times)});
    if (!rows) return Fail(rows.error());
    auto stored = record::ReadAll(tables::DispositionDepartments(), *rows);
    if (!stored) return Fail(stored.error());
    // Checked before the assignment, so on a mismatch the caller keeps its own records, already
    // stamped with CreatedAt.
    if (stored->size() != departments.size()) return Fail(Error::Internal("department insert returned other rows"));
    departments = std::move(*stored);
    return {};
}

}  // namespace kelvora
