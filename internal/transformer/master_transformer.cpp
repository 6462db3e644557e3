/*
 * Turns lists of reference records into API records, one output per input and in the same order,
 * so an empty list gives an empty list. Other transformers rely on this when they pass a list of
 * one and take front(). Ids are written as text through UuidText here, while the letter and user
 * transformers assign theirs directly.
 */
#include "internal/transformer/master_transformer.hpp"

namespace kelvora {

std::vector<LabelResponse> LabelsToContract(const std::vector<Label>& records) {
    std::vector<LabelResponse> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back({UuidText(r.ID), r.Name, r.Color, r.CreatedAt, r.UpdatedAt});
    return out;
}

std::vector<PriorityResponse> PrioritiesToContract(const std::vector<Priority>& records) {
    std::vector<PriorityResponse> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back({UuidText(r.ID), r.Name, r.Level, r.CreatedAt, r.UpdatedAt});
    return out;
}

std::vector<InstitutionResponse> InstitutionsToContract(const std::vector<Institution>& records) {
    std::vector<InstitutionResponse> out;
    out.reserve(records.size());
    for (const auto& r : records) {
        // Values are matched to fields by position, so a field added to the response or moved
        // within it needs the same change here.
        out.push_back(
            {UuidText(r.ID), r.Name, r.Type, r.Address, r.ContactPerson, r.Phone, r.Email, r.CreatedAt, r.UpdatedAt});
    }
    return out;
}

std::vector<DispositionActionResponse> DispositionActionsToContract(const std::vector<DispositionAction>& records) {
    std::vector<DispositionActionResponse> out;
    out.reserve(records.size());
    for (const auto& r : records) {
        out.push_back({UuidText(r.ID), r.Code, r.Label, r.Description, r.RequiresNote, r.GroupName, r.SortOrder,
                       r.IsActive, r.CreatedAt, r.UpdatedAt});
    }
    return out;
}

}  // namespace kelvora
