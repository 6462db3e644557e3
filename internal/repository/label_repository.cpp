#include "internal/repository/label_repository.hpp"

#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kOrderLabels = "name ASC";

const record::Table<Label>& LabelTable() {
    static const record::Table<Label> table("labels", {"id"},
                                            {
                                                record::Col<&Label::ID>("id", record::kDbId),
                                                record::Col<&Label::Name>("name"),
                                                record::Col<&Label::Color>("color"),
                                                record::Col<&Label::CreatedAt>("created_at", record::kCreatedAt),
                                                record::Col<&Label::UpdatedAt>("updated_at", record::kUpdatedAt),
                                            });
    return table;
}

}  // namespace

Status LabelRepository::Create(const Context& ctx, Label& record) const {
    return record::Insert(db_, ctx, LabelTable(), record);
}

Status LabelRepository::Update(const Context& ctx, const Uuid& id, const LabelChanges& changes) const {
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Color) values.emplace_back("color", Param(*changes.Color));
    auto written = record::UpdateColumns(db_, ctx, LabelTable(), id, values);
    if (!written) return Fail(written.error());
    return {};
}

Status LabelRepository::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, LabelTable(), kWhereId, {Param(id)});
}

Result<std::vector<Label>> LabelRepository::List(const Context& ctx) const {
    record::Query query;
    query.order_by = kOrderLabels;
    return record::Find(db_, ctx, LabelTable(), query);
}

Result<Label> LabelRepository::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, LabelTable(), kWhereId, {Param(id)});
}

}  // namespace kelvora
