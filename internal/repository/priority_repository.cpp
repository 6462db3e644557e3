#include "internal/repository/priority_repository.hpp"

#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
// Rows of the same level come in the database's order.
constexpr std::string_view kOrderPriorities = "level ASC";

const record::Table<Priority>& PriorityTable() {
    static const record::Table<Priority> table("priorities", {"id"},
                                               {
                                                   record::Col<&Priority::ID>("id", record::kDbId),
                                                   record::Col<&Priority::Name>("name"),
                                                   record::Col<&Priority::Level>("level"),
                                                   record::Col<&Priority::CreatedAt>("created_at", record::kCreatedAt),
                                                   record::Col<&Priority::UpdatedAt>("updated_at", record::kUpdatedAt),
                                               });
    return table;
}

}  // namespace

Status PriorityRepository::Create(const Context& ctx, Priority& record) const {
    return record::Insert(db_, ctx, PriorityTable(), record);
}

Status PriorityRepository::Update(const Context& ctx, const Uuid& id, const PriorityChanges& changes) const {
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Level) values.emplace_back("level", Param(*changes.Level));
    auto written = record::UpdateColumns(db_, ctx, PriorityTable(), id, values);
    if (!written) return Fail(written.error());
    return {};
}

Status PriorityRepository::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, PriorityTable(), kWhereId, {Param(id)});
}

Result<std::vector<Priority>> PriorityRepository::List(const Context& ctx) const {
    record::Query query;
    query.order_by = kOrderPriorities;
    return record::Find(db_, ctx, PriorityTable(), query);
}

Result<Priority> PriorityRepository::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, PriorityTable(), kWhereId, {Param(id)});
}

}  // namespace kelvora
