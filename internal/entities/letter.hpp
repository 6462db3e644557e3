#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/entities/department.hpp"
#include "internal/entities/jsonb.hpp"
#include "internal/entities/master.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// The incoming correspondence: letters and everything that hangs off a letter.
namespace kelvora {

// Table letters_incoming. `deleted_at` is not part of the record: only the removal statement sets it.
struct LetterIncoming {
    Uuid ID{};
    std::string LetterNumber;
    std::optional<std::string> ReferenceNumber;
    std::string Subject;
    std::optional<std::string> Description;
    std::optional<Uuid> PriorityID;
    std::optional<Uuid> SenderInstitutionID;
    Time ReceivedDate = kZeroTime;
    std::optional<Time> DueDate;
    std::string Status = "new";
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// Table letter_incoming_attachments: references to files already in object storage.
struct LetterIncomingAttachment {
    Uuid ID{};
    Uuid LetterID{};
    std::string FileURL;
    std::string FileName;
    std::string FileType;
    std::optional<Uuid> UploadedBy;
    Time UploadedAt = kZeroTime;
};

// Table letter_incoming_recipients.
struct LetterIncomingRecipient {
    Uuid ID{};
    Uuid LetterID{};
    std::optional<Uuid> RecipientUserID;
    std::optional<Uuid> RecipientDepartmentID;
    std::string Status = "new";
    std::optional<Time> ReadAt;
    std::optional<Time> CompletedAt;
    Time CreatedAt = kZeroTime;
};

// Table letter_incoming_activity_logs: append-only audit rows.
struct LetterIncomingActivityLog {
    Uuid ID{};
    Uuid LetterID{};
    std::string ActionType;
    std::optional<Uuid> ActorUserID;
    std::optional<Uuid> ActorDepartmentID;
    std::optional<std::string> TargetType;
    std::optional<Uuid> TargetID;
    std::optional<std::string> FromStatus;
    std::optional<std::string> ToStatus;
    JSONB Context;
    Time OccurredAt = kZeroTime;
};

// Table letter_incoming_dispositions_department: one target department of a disposition.
struct LetterIncomingDispositionDepartment {
    Uuid ID{};
    Uuid LetterIncomingDispositionID{};
    Uuid DepartmentID{};
    Time CreatedAt = kZeroTime;

    std::optional<kelvora::Department> Department;
};

// Table letter_disposition_actions: a follow-up action chosen for a disposition.
struct LetterDispositionActionSelection {
    Uuid ID{};
    Uuid DispositionID{};
    Uuid ActionID{};
    std::optional<std::string> Note;
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;

    std::optional<DispositionAction> Action;
};

// Table disposition_notes; only read by the service.
struct DispositionNote {
    Uuid ID{};
    Uuid DispositionID{};
    std::optional<Uuid> UserID;
    std::string Note;
    Time CreatedAt = kZeroTime;

    std::optional<kelvora::User> User;
};

// Table letter_incoming_dispositions with the relations the history loads.
struct LetterIncomingDisposition {
    Uuid ID{};
    Uuid LetterID{};
    std::optional<Uuid> DepartmentID;
    std::optional<std::string> Notes;
    std::optional<Time> ReadAt;
    Time CreatedAt = kZeroTime;
    Uuid CreatedBy{};
    Time UpdatedAt = kZeroTime;

    std::optional<kelvora::Department> Department;
    std::vector<LetterIncomingDispositionDepartment> Departments;
    std::vector<LetterDispositionActionSelection> ActionSelections;
    std::vector<DispositionNote> DispositionNotes;
};

// Table letter_incoming_discussions; `User` is the author with the profile when loaded.
struct LetterDiscussion {
    Uuid ID{};
    Uuid LetterID{};
    std::optional<Uuid> ParentID;
    Uuid UserID{};
    std::string Message;
    JSONB Mentions;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::optional<Time> EditedAt;

    std::optional<kelvora::User> User;
};

// Table app_settings: run-time settings, a JSON object per key. The times come from column defaults.
struct AppSetting {
    std::string Key;
    JSONB Value;
    std::optional<Time> CreatedAt;
    std::optional<Time> UpdatedAt;
};

// A current membership of a user in a department, as the recipients query reads it.
struct userDepartmentRow {
    Uuid UserID{};
    Uuid DepartmentID{};
};

}  // namespace kelvora
