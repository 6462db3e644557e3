/*
 * Stores and reads disposition actions by passing the table description and short SQL fragments to
 * the record helpers. An update turns the optional members of DispositionActionChanges into column
 * assignments, so a caller sends only what should change.
 */
#include "internal/repository/disposition_action_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
// Unsorted actions after all others; ties and the unsorted ones by label.
constexpr std::string_view kOrderDispositionActions = "sort_order NULLS LAST, label ASC";

}  // namespace

Status DispositionActionRepositoryImpl::Create(const Context& ctx, DispositionAction& record) const {
    return record::Insert(db_, ctx, tables::DispositionActions(), record);
}

// Each member is tested for holding a value, not for the value itself: changes with SortOrder 0
// and Description "" give two assignments, and the other columns stay out of the statement. A new
// member needs its own line here, or it is silently ignored.
Status DispositionActionRepositoryImpl::Update(const Context& ctx, const Uuid& id,
                                               const DispositionActionChanges& changes) const {
    record::Assignments values;
    if (changes.Code) values.emplace_back("code", Param(*changes.Code));
    if (changes.Label) values.emplace_back("label", Param(*changes.Label));
    if (changes.Description) values.emplace_back("description", Param(*changes.Description));
    if (changes.RequiresNote) values.emplace_back("requires_note", Param(*changes.RequiresNote));
    if (changes.GroupName) values.emplace_back("group_name", Param(*changes.GroupName));
    if (changes.SortOrder) values.emplace_back("sort_order", Param(*changes.SortOrder));
    if (changes.IsActive) values.emplace_back("is_active", Param(*changes.IsActive));
    // Only a failure is passed on; what the helper returns on success is dropped, as the caller
    // gets a bare Status.
    auto written = record::UpdateColumns(db_, ctx, tables::DispositionActions(), id, values);
    if (!written) return Fail(written.error());
    return {};
}

Status DispositionActionRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::DispositionActions(), kWhereId, {Param(id)});
}

Result<std::vector<DispositionAction>> DispositionActionRepositoryImpl::List(const Context& ctx) const {
    record::Query query;
    // No filter is set, so inactive actions are listed too.
    query.order_by = kOrderDispositionActions;
    return record::Find(db_, ctx, tables::DispositionActions(), query);
}

Result<DispositionAction> DispositionActionRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::DispositionActions(), kWhereId, {Param(id)});
}

}  // namespace kelvora
