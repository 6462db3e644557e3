#include "internal/repository/institution_repository.hpp"

#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kOrderInstitutions = "name ASC";

const record::Table<Institution>& InstitutionTable() {
    static const record::Table<Institution> table(
        "institutions", {"id"},
        {
            record::Col<&Institution::ID>("id", record::kDbId),
            record::Col<&Institution::Name>("name"),
            record::Col<&Institution::Type>("type"),
            record::Col<&Institution::Address>("address"),
            record::Col<&Institution::ContactPerson>("contact_person"),
            record::Col<&Institution::Phone>("phone"),
            record::Col<&Institution::Email>("email"),
            record::Col<&Institution::CreatedAt>("created_at", record::kCreatedAt),
            record::Col<&Institution::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

}  // namespace

Status InstitutionRepository::Create(const Context& ctx, Institution& record) const {
    return record::Insert(db_, ctx, InstitutionTable(), record);
}

Status InstitutionRepository::Update(const Context& ctx, const Uuid& id, const InstitutionChanges& changes) const {
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Type) values.emplace_back("type", Param(*changes.Type));
    if (changes.Address) values.emplace_back("address", Param(*changes.Address));
    if (changes.ContactPerson) values.emplace_back("contact_person", Param(*changes.ContactPerson));
    if (changes.Phone) values.emplace_back("phone", Param(*changes.Phone));
    if (changes.Email) values.emplace_back("email", Param(*changes.Email));
    auto written = record::UpdateColumns(db_, ctx, InstitutionTable(), id, values);
    if (!written) return Fail(written.error());
    return {};
}

Status InstitutionRepository::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, InstitutionTable(), kWhereId, {Param(id)});
}

Result<std::vector<Institution>> InstitutionRepository::List(const Context& ctx) const {
    record::Query query;
    query.order_by = kOrderInstitutions;
    return record::Find(db_, ctx, InstitutionTable(), query);
}

Result<Institution> InstitutionRepository::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, InstitutionTable(), kWhereId, {Param(id)});
}

}  // namespace kelvora
