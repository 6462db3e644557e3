/*
 * Looks up priorities and institutions by id, one record::FindByKeys statement for each list. An
 * empty id list gives an empty result without a statement, and an id that matches no row is
 * missing from the result rather than an error.
 */
#include "internal/repository/letter_reference_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

Result<std::vector<Priority>> LetterReferenceRepository::PrioritiesByIDs(const Context& ctx,
                                                                         const std::vector<Uuid>& ids) const {
    return record::FindByKeys(db_, ctx, tables::Priorities(), "id", ids);
}

Result<std::vector<Institution>> LetterReferenceRepository::InstitutionsByIDs(const Context& ctx,
                                                                              const std::vector<Uuid>& ids) const {
    return record::FindByKeys(db_, ctx, tables::Institutions(), "id", ids);
}

}  // namespace kelvora
