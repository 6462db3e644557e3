#pragma once

#include <vector>

#include "internal/contract/master.hpp"
#include "internal/entities/master.hpp"

// Stored reference records to answer records: same length and order; one record is a list of one.
namespace kelvora {

std::vector<LabelResponse> LabelsToContract(const std::vector<Label>& records);
std::vector<PriorityResponse> PrioritiesToContract(const std::vector<Priority>& records);
std::vector<InstitutionResponse> InstitutionsToContract(const std::vector<Institution>& records);
std::vector<DispositionActionResponse> DispositionActionsToContract(const std::vector<DispositionAction>& records);

}  // namespace kelvora
