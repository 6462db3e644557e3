/*
 * Stores a list of selections with one INSERT and then replaces the list with the rows the
 * database returns, ids included. The records are split by column into five parallel arrays, which
 * the statement joins back into rows by position.
 */
#include "internal/repository/letter_disposition_action_selection_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

// Three selections make five arrays of three elements, and the second element of each array forms
// the second row. The ordinality n lets the rows be inserted in list order.
constexpr std::string_view kInsertBulk =
    "INSERT INTO letter_disposition_actions (disposition_id, action_id, note, created_by, created_at) "
    "SELECT disposition_id, action_id, note, created_by, created_at "
    "FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::uuid[], $5::timestamptz[]) WITH ORDINALITY "
    "AS t(disposition_id, action_id, note, created_by, created_at, n) ORDER BY n "
    "RETURNING id, disposition_id, action_id, note, created_by, created_at";

}  // namespace

Status LetterDispositionActionSelectionRepositoryImpl::CreateBulk(
    const Context& ctx, std::vector<LetterDispositionActionSelection>& selections) const {
    if (selections.empty()) return {};
    // One time for the whole batch, so its rows share the same created_at.
    const Time now = Now();
    std::vector<std::optional<std::string>> dispositions, actions, notes, creators, times;
    for (auto& s : selections) {
        s.CreatedAt = now;
        dispositions.emplace_back(UuidText(s.DispositionID));
        actions.emplace_back(UuidText(s.ActionID));
        notes.push_back(s.Note);
        creators.emplace_back(UuidText(s.CreatedBy));
        times.emplace_back(FormatUtc(now));
    }
    auto rows = db_.Exec(
        ctx, kInsertBulk,
        {ArrayParam(dispositions), ArrayParam(actions), ArrayParam(notes), ArrayParam(creators), ArrayParam(times)});
    if (!rows) return Fail(rows.error());
    auto stored = record::ReadAll(tables::ActionSelections(), *rows);
    if (!stored) return Fail(stored.error());
    if (stored->size() != selections.size()) return Fail(Error::Internal("action insert returned other rows"));
    // Replaced only once the row count has matched; an earlier return keeps the caller's own
    // records.
    selections = std::move(*stored);
    return {};
}

}  // namespace kelvora
