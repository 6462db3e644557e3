/*
 * Stores and reads institutions through the record helpers, with the id as the key for single rows
 * and the name as the order of the list. Updates are partial: only the members of
 * InstitutionChanges that are set reach the database.
 */
#include "internal/repository/institution_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kOrderInstitutions = "name ASC";

}  // namespace

Status InstitutionRepositoryImpl::Create(const Context& ctx, Institution& record) const {
    return record::Insert(db_, ctx, tables::Institutions(), record);
}

// Collects one assignment per set member: a change with only Phone and Email gives two, and name,
// type, address and contact person are left out. The column names are plain strings, so renaming a
// column means changing them here too.
Status InstitutionRepositoryImpl::Update(const Context& ctx, const Uuid& id, const InstitutionChanges& changes) const {
    record::Assignments values;
    if (changes.Name) values.emplace_back("name", Param(*changes.Name));
    if (changes.Type) values.emplace_back("type", Param(*changes.Type));
    if (changes.Address) values.emplace_back("address", Param(*changes.Address));
    if (changes.ContactPerson) values.emplace_back("contact_person", Param(*changes.ContactPerson));
    if (changes.Phone) values.emplace_back("phone", Param(*changes.Phone));
    if (changes.Email) values.emplace_back("email", Param(*changes.Email));
    auto written = record::UpdateColumns(db_, ctx, tables::Institutions(), id, values);
    // The helper's error goes back without a prefix.
    if (!written) return Fail(written.error());
    return {};
}

Status InstitutionRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::Institutions(), kWhereId, {Param(id)});
}

Result<std::vector<Institution>> InstitutionRepositoryImpl::List(const Context& ctx) const {
    record::Query query;
    // With no filter or limit set, the query covers the whole table.
    query.order_by = kOrderInstitutions;
    return record::Find(db_, ctx, tables::Institutions(), query);
}

Result<Institution> InstitutionRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::Institutions(), kWhereId, {Param(id)});
}

}  // namespace kelvora
