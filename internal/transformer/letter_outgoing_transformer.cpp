/*
 * Builds the API records for outgoing letters, their replies, activity rows and case files purely
 * from what the caller passes in. Related records have to be loaded beforehand, since nothing is
 * looked up here. List results keep the length and order of their input. Priority and institution
 * go through the list converters of the master transformer, so their field mapping stays in one
 * place.
 */
#include "internal/transformer/letter_outgoing_transformer.hpp"

#include "internal/transformer/master_transformer.hpp"

namespace kelvora {

OutgoingLetterResponse OutgoingLetterToContract(const LetterOutgoing& letter,
                                                const std::vector<LetterOutgoingAttachment>& attachments,
                                                const std::vector<RepliedLetter>& replied,
                                                const std::optional<Priority>& priority,
                                                const std::optional<Institution>& institution) {
    OutgoingLetterResponse out;
    out.ID = letter.ID;
    out.LetterNumber = letter.LetterNumber;
    out.Subject = letter.Subject;
    out.Description = letter.Description;
    // The converter takes a list, so the record is wrapped as a list of one; front() is valid
    // because the result has the same length as the input. Without an institution the field keeps
    // its default.
    if (institution) out.RecipientInstitution = InstitutionsToContract({*institution}).front();
    out.RecipientName = letter.RecipientName;
    out.RecipientAddress = letter.RecipientAddress;
    if (priority) out.Priority = PrioritiesToContract({*priority}).front();
    out.DepartmentID = letter.DepartmentID;
    out.Status = letter.Status;
    out.CreatedBy = letter.CreatedBy;
    out.ApprovedBy = letter.ApprovedBy;
    out.ApprovedAt = letter.ApprovedAt;
    out.SentAt = letter.SentAt;
    out.SentVia = letter.SentVia;
    out.CancelReason = letter.CancelReason;
    out.CreatedAt = letter.CreatedAt;
    out.UpdatedAt = letter.UpdatedAt;
    out.Attachments.reserve(attachments.size());
    for (const auto& a : attachments) {
        // Filled by position: the values must follow the member order of the attachment record,
        // and two neighbours of the same type could be swapped without a compile error.
        out.Attachments.push_back({a.ID, a.FileURL, a.FileName, a.FileType, a.UploadedAt});
    }
    out.InReplyTo.reserve(replied.size());
    for (const auto& r : replied) out.InReplyTo.push_back({r.ID, r.LetterNumber, r.Subject});
    return out;
}

std::vector<ReplyLetterResponse> RepliesToContract(const std::vector<ReplyLetter>& replies) {
    std::vector<ReplyLetterResponse> out;
    out.reserve(replies.size());
    for (const auto& r : replies) out.push_back({r.ID, r.LetterNumber, r.Subject, r.Status, r.SentAt});
    return out;
}

std::vector<ActivityLogResponse> ActivityToContract(const std::vector<LetterIncomingActivityLog>& rows) {
    std::vector<ActivityLogResponse> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        // Also positional; a member added to or moved in ActivityLogResponse needs the same change
        // here.
        out.push_back({r.ID, r.ActionType, r.ActorUserID, r.ActorDepartmentID, r.TargetType, r.TargetID, r.FromStatus,
                       r.ToStatus, r.Context, r.OccurredAt});
    }
    return out;
}

// The stored record is not asked for a letter count; the caller supplies it, and it fills the last
// member.
CaseFileResponse CaseFileToContract(const CaseFile& file, std::int64_t letter_count) {
    return {file.ID,        file.Code,      file.Title,     file.Description, file.DepartmentID, file.Status,
            file.CreatedBy, file.CreatedAt, file.UpdatedAt, file.ClosedAt,    letter_count};
}

CaseFileLetterResponse CaseFileEntryToContract(const CaseFileEntry& entry) {
    return {entry.Kind, entry.ID, entry.LetterNumber, entry.Subject, entry.Status, entry.Date};
}

}  // namespace kelvora
