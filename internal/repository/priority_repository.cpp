/*
 * Stores and reads priorities by passing the table descriptor and short pieces of SQL to the
 * record layer, which builds and runs the statements.
 */
#include "internal/repository/priority_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
// Rows of the same level come in the database's order.
constexpr std::string_view kOrderPriorities = "level ASC";

}  // namespace

Status PriorityRepositoryImpl::Create(const Context& ctx, Priority& record) const {
    return record::Insert(db_, ctx, tables::Priorities(), record);
}

Status PriorityRepositoryImpl::Update(const Context& ctx, const Uuid& id, const PriorityChanges& changes) const {
    // Only members that hold a value are assigned, so the other columns keep what is stored.
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Level) values.emplace_back("level", Param(*changes.Level));
    // The returned time is dropped and only a failure is passed on. An id that matches no row is
    // no failure, since the number of rows changed is not looked at.
    auto written = record::UpdateColumns(db_, ctx, tables::Priorities(), id, values);
    if (!written) return Fail(written.error());
    return {};
}

Status PriorityRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::Priorities(), kWhereId, {Param(id)});
}

Result<std::vector<Priority>> PriorityRepositoryImpl::List(const Context& ctx) const {
    record::Query query;
    query.order_by = kOrderPriorities;
    return record::Find(db_, ctx, tables::Priorities(), query);
}

Result<Priority> PriorityRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    // An id without a row comes back as the not-found error of First, not as an empty Priority.
    return record::First(db_, ctx, tables::Priorities(), kWhereId, {Param(id)});
}

}  // namespace kelvora
