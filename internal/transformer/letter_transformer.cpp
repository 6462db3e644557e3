/*
 * Builds the letter answers from records the caller has already loaded; nothing is fetched here.
 * Reference records go through the list converters of the master transformer, and profiles through
 * the user transformer. A relation that is not loaded leaves its response field unset, while the
 * row that refers to it is still returned. For discussions, the ids are first read out of the
 * mentions JSON and then looked up in the caller's user map.
 */
#include "internal/transformer/letter_transformer.hpp"

#include "internal/transformer/master_transformer.hpp"
#include "internal/transformer/user_transformer.hpp"

namespace kelvora {

namespace {

DepartmentResponse DepartmentToContract(const Department& d) { return {d.ID, d.Name, d.Code, d.Path}; }

// The user as the letter answers show it: no roles, no departments, and for discussions the profile
// with only its own columns (preferences, roles and times left empty).
UserResponse ShortUserToContract(const User& user, bool with_profile) {
    UserResponse out;
    out.ID = user.ID;
    // This is the user's own name, even when a profile is loaded; EntityToContract prefers the
    // profile's full name instead.
    out.Name = user.Name;
    out.Email = user.Email;
    out.IsActive = user.IsActive;
    out.CreatedAt = user.CreatedAt;
    out.UpdatedAt = user.UpdatedAt;
    if (with_profile && user.Profile) out.Profile = ProfileDetailsToContract(*user.Profile);
    return out;
}

}  // namespace

IncomingLetterResponse LetterEntityToContract(const LetterIncoming& letter,
                                              const std::vector<LetterIncomingAttachment>& attachments,
                                              const std::optional<Priority>& priority,
                                              const std::optional<Institution>& institution) {
    IncomingLetterResponse out;
    out.ID = letter.ID;
    out.LetterNumber = letter.LetterNumber;
    out.ReferenceNumber = letter.ReferenceNumber;
    out.Subject = letter.Subject;
    out.Description = letter.Description;
    // The converter takes a list and returns one of equal length, so wrapping the single record
    // makes front() valid. Without a priority the field keeps its default.
    if (priority) out.Priority = PrioritiesToContract({*priority}).front();
    if (institution) out.SenderInstitution = InstitutionsToContract({*institution}).front();
    out.ReceivedDate = letter.ReceivedDate;
    out.DueDate = letter.DueDate;
    out.Status = letter.Status;
    out.CreatedBy = letter.CreatedBy;
    out.CreatedAt = letter.CreatedAt;
    out.UpdatedAt = letter.UpdatedAt;
    out.Attachments.reserve(attachments.size());
    for (const auto& a : attachments) {
        // Filled by position: these values must stay in the response's field order.
        out.Attachments.push_back({a.ID, a.FileURL, a.FileName, a.FileType, a.UploadedAt});
    }
    return out;
}

DispositionResponse DispositionToContract(const LetterIncomingDisposition& d) {
    // Filled by position, so the order must follow DispositionResponse. A disposition without a
    // department gets kNilUuid here, whereas the enhanced form below passes DepartmentID on as it
    // is.
    return {d.ID,        d.LetterID, d.DepartmentID.value_or(kNilUuid), d.Notes, d.ReadAt, d.CreatedBy,
            d.CreatedAt, d.UpdatedAt};
}

std::vector<DispositionActionSelectionResponse> DispositionActionSelectionsWithDetailsToContract(
    const std::vector<LetterDispositionActionSelection>& selections) {
    std::vector<DispositionActionSelectionResponse> out;
    out.reserve(selections.size());
    for (const auto& s : selections) {
        DispositionActionSelectionResponse r;
        r.ID = s.ID;
        r.ActionID = s.ActionID;
        // A selection whose action was not loaded is still listed, with its ActionID but no action
        // details.
        if (s.Action) r.Action = DispositionActionsToContract({*s.Action}).front();
        r.Note = s.Note;
        r.CreatedBy = s.CreatedBy;
        r.CreatedAt = s.CreatedAt;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<EnhancedDispositionResponse> EnhancedDispositionsWithPreloadedDataToContract(
    const std::vector<LetterIncomingDisposition>& dispositions) {
    std::vector<EnhancedDispositionResponse> out;
    out.reserve(dispositions.size());
    for (const auto& d : dispositions) {
        EnhancedDispositionResponse r;
        r.ID = d.ID;
        r.LetterID = d.LetterID;
        r.DepartmentID = d.DepartmentID;
        r.Notes = d.Notes;
        r.ReadAt = d.ReadAt;
        r.CreatedBy = d.CreatedBy;
        r.CreatedAt = d.CreatedAt;
        r.UpdatedAt = d.UpdatedAt;
        // Department is the disposition's single direct department; Departments, handled next, is
        // a separate list of rows, and the two are filled independently.
        if (d.Department) r.Department = DepartmentToContract(*d.Department);
        for (const auto& t : d.Departments) {
            // The first id is that of the linking row and the second that of the department. The
            // nullopt is replaced below when the department itself was loaded.
            DispositionDepartmentResponse dr{t.ID, t.DepartmentID, t.CreatedAt, std::nullopt};
            if (t.Department) dr.Department = DepartmentToContract(*t.Department);
            r.Departments.push_back(std::move(dr));
        }
        r.Actions = DispositionActionSelectionsWithDetailsToContract(d.ActionSelections);
        for (const auto& n : d.DispositionNotes) {
            DispositionNoteResponse nr{n.ID, n.UserID, n.Note, n.CreatedAt, std::nullopt};
            if (n.User) nr.User = ShortUserToContract(*n.User, false);
            r.DispositionNotes.push_back(std::move(nr));
        }
        out.push_back(std::move(r));
    }
    return out;
}

LetterDiscussionResponse DiscussionToContract(const LetterDiscussion& d) {
    LetterDiscussionResponse out;
    out.ID = d.ID;
    out.LetterID = d.LetterID;
    out.ParentID = d.ParentID;
    out.UserID = d.UserID;
    out.Message = d.Message;
    out.Mentions = d.Mentions;
    out.CreatedAt = d.CreatedAt;
    out.UpdatedAt = d.UpdatedAt;
    out.EditedAt = d.EditedAt;
    return out;
}

// Malformed mentions are tolerated, not reported: null mentions, a missing "user_ids" or one that
// is not an array gives an empty list, and a bad element is skipped. An array holding a valid UUID
// text, the number 7 and "abc" yields one id. Repeated ids are kept.
std::vector<Uuid> MentionedUserIDs(const JSONB& mentions) {
    std::vector<Uuid> ids;
    if (!mentions) return ids;
    auto it = mentions->find("user_ids");
    if (it == mentions->end() || !it->value().is_array()) return ids;
    for (const auto& element : it->value().as_array()) {
        if (!element.is_string()) continue;
        const auto& text = element.as_string();
        if (auto id = ParseUuid(std::string_view(text.data(), text.size()))) ids.push_back(*id);
    }
    return ids;
}

std::vector<LetterDiscussionResponse> DiscussionsWithPreloadedDataToContract(
    const std::vector<LetterDiscussion>& discussions, const UsersByID& users) {
    std::vector<LetterDiscussionResponse> out;
    out.reserve(discussions.size());
    for (const auto& d : discussions) {
        LetterDiscussionResponse r = DiscussionToContract(d);
        if (d.User) r.User = ShortUserToContract(*d.User, true);
        // Ids absent from the map are dropped, and a repeated id repeats its user: mentions A, B,
        // A with only A in the map give A twice. The map's pointers are dereferenced unchecked, so
        // the caller must supply non-null ones that stay valid during the call.
        for (const Uuid& id : MentionedUserIDs(d.Mentions)) {
            if (auto it = users.find(id); it != users.end()) {
                r.MentionedUsers.push_back(ShortUserToContract(*it->second, true));
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace kelvora
