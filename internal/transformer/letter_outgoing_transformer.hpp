#pragma once

#include <optional>
#include <vector>

#include "internal/contract/case_file.hpp"
#include "internal/contract/letter_outgoing.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/entities/master.hpp"

// Stored outgoing letters, log rows and case files -> API records.
namespace kelvora {

// The letter with its attachments and replied letters (in the order given) and, when found, its priority
// and recipient institution.
OutgoingLetterResponse OutgoingLetterToContract(const LetterOutgoing& letter,
                                                const std::vector<LetterOutgoingAttachment>& attachments,
                                                const std::vector<RepliedLetter>& replied,
                                                const std::optional<Priority>& priority,
                                                const std::optional<Institution>& institution);

std::vector<ReplyLetterResponse> RepliesToContract(const std::vector<ReplyLetter>& replies);
std::vector<ActivityLogResponse> ActivityToContract(const std::vector<LetterIncomingActivityLog>& rows);

CaseFileResponse CaseFileToContract(const CaseFile& file, std::int64_t letter_count);
CaseFileLetterResponse CaseFileEntryToContract(const CaseFileEntry& entry);

}  // namespace kelvora
