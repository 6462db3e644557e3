/*
 * Stores and reads labels through the record helpers, addressing single rows by id and listing
 * them by name. Name and colour can be changed independently of each other.
 */
#include "internal/repository/label_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

// Shared by Delete and Get, which both bind the id as $1.
constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kOrderLabels = "name ASC";

}  // namespace

Status LabelRepositoryImpl::Create(const Context& ctx, Label& record) const {
    return record::Insert(db_, ctx, tables::Labels(), record);
}

// A change that sets only Color gives a single assignment and keeps name out of the statement, so
// the caller need not read the label first.
Status LabelRepositoryImpl::Update(const Context& ctx, const Uuid& id, const LabelChanges& changes) const {
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Color) values.emplace_back("color", Param(*changes.Color));
    auto written = record::UpdateColumns(db_, ctx, tables::Labels(), id, values);
    if (!written) return Fail(written.error());
    return {};
}

Status LabelRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::Labels(), kWhereId, {Param(id)});
}

Result<std::vector<Label>> LabelRepositoryImpl::List(const Context& ctx) const {
    // Only the order is set, so all labels come back.
    record::Query query;
    query.order_by = kOrderLabels;
    return record::Find(db_, ctx, tables::Labels(), query);
}

Result<Label> LabelRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::Labels(), kWhereId, {Param(id)});
}

}  // namespace kelvora
