#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/list_cursor.hpp"
#include "internal/contract/master.hpp"
#include "internal/contract/response.hpp"
#include "internal/contract/user.hpp"
#include "internal/entities/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// API records of incoming letters, dispositions and discussions.
namespace kelvora {

// ---- Incoming letters ----

struct CreateIncomingLetterAttachment {
    std::string FileURL;
    std::string FileName;
    std::string FileType;

    void Decode(JsonFields& f);
};

// The "attachments" list as registrations take it (a list of objects; a null element is an empty one).
void DecodeAttachments(JsonFields& f, std::vector<CreateIncomingLetterAttachment>& out);

struct CreateIncomingLetterRequest {
    std::optional<std::string> ReferenceNumber;
    std::string Subject;
    std::optional<std::string> Description;
    std::optional<Uuid> PriorityID;
    std::optional<Uuid> SenderInstitutionID;
    Time ReceivedDate = kZeroTime;  // the zero time when absent
    std::optional<Time> DueDate;
    std::vector<CreateIncomingLetterAttachment> Attachments;

    void Decode(JsonFields& f);
};

// Every key optional: absent or null leaves the column, any value (the empty text too) is written.
struct UpdateIncomingLetterRequest {
    std::optional<std::string> ReferenceNumber;
    std::optional<std::string> Subject;
    std::optional<std::string> Description;
    std::optional<Uuid> PriorityID;
    std::optional<Uuid> SenderInstitutionID;
    std::optional<Time> ReceivedDate;
    std::optional<Time> DueDate;
    std::optional<std::string> Status;

    void Decode(JsonFields& f);
};

// Built by the handler from the query string.
struct ListIncomingLettersRequest {
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::optional<std::string> Status;
    std::optional<std::string> Query;
    std::optional<Time> DueBefore;  // due_date earlier than this
    std::optional<Time> DueAfter;   // due_date later than this
    // Set when the request carried `cursor`: paged by key after After (none: from the start).
    bool ByCursor = false;
    std::optional<ListKey> After;
};

struct IncomingLetterAttachmentResponse {
    Uuid ID{};
    std::string FileURL;
    std::string FileName;
    std::string FileType;
    Time UploadedAt = kZeroTime;

    json::value ToJson() const;
};

struct IncomingLetterResponse {
    Uuid ID{};
    std::string LetterNumber;
    std::optional<std::string> ReferenceNumber;  // omitted when absent
    std::string Subject;
    std::optional<std::string> Description;                // omitted when absent
    std::optional<PriorityResponse> Priority;              // omitted when absent or not found
    std::optional<InstitutionResponse> SenderInstitution;  // likewise
    Time ReceivedDate = kZeroTime;
    std::optional<Time> DueDate;  // omitted when absent
    std::string Status;
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::vector<IncomingLetterAttachmentResponse> Attachments;  // an empty list when none

    json::value ToJson() const;
};

struct ListIncomingLettersResponse {
    std::vector<IncomingLetterResponse> Letters;
    PaginationResponse Pagination;

    json::value ToJson() const;
};

// ---- Dispositions ----

struct CreateDispositionActionSelection {
    Uuid ActionID{};
    std::optional<std::string> Note;

    void Decode(JsonFields& f);
};

struct CreateLetterDispositionRequest {
    Uuid FromDepartment{};  // replaced by the caller's department
    Uuid LetterID{};
    std::vector<Uuid> ToDepartmentIDs;
    std::optional<std::string> Notes;
    std::vector<CreateDispositionActionSelection> SelectedActions;

    void Decode(JsonFields& f);
};

struct DispositionResponse {
    Uuid ID{};
    Uuid LetterID{};
    Uuid DepartmentID{};
    std::optional<std::string> Notes;  // omitted when absent
    std::optional<Time> ReadAt;        // omitted when absent
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;

    json::value ToJson() const;
};

// What the check of a letter's history found (docs/audit.md).
struct LetterVerificationResponse {
    bool Valid = false;
    std::int64_t Rows = 0;              // the letter's chain rows
    std::vector<std::string> Problems;  // the texts of admin verify
    std::optional<Time> SealedThrough;  // end of the newest seal that covers the letter; null when none

    json::value ToJson() const;
};

struct ListDispositionsResponse {
    std::vector<DispositionResponse> Dispositions;

    json::value ToJson() const;
};

struct DispositionDepartmentResponse {
    Uuid ID{};
    Uuid DepartmentID{};
    Time CreatedAt = kZeroTime;
    std::optional<DepartmentResponse> Department;  // omitted when not found

    json::value ToJson() const;
};

struct DispositionActionSelectionResponse {
    Uuid ID{};
    Uuid ActionID{};
    std::optional<DispositionActionResponse> Action;  // omitted when not found
    std::optional<std::string> Note;                  // omitted when absent
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;

    json::value ToJson() const;
};

struct DispositionNoteResponse {
    Uuid ID{};
    std::optional<Uuid> UserID;  // omitted when absent
    std::string Note;
    Time CreatedAt = kZeroTime;
    std::optional<UserResponse> User;  // omitted when absent

    json::value ToJson() const;
};

struct EnhancedDispositionResponse {
    Uuid ID{};
    Uuid LetterID{};
    std::optional<Uuid> DepartmentID;  // omitted when absent
    std::optional<std::string> Notes;  // omitted when absent
    std::optional<Time> ReadAt;        // omitted when absent
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    DepartmentResponse Department;  // always present; empty values when not found
    std::vector<DispositionDepartmentResponse> Departments;
    std::vector<DispositionActionSelectionResponse> Actions;
    std::vector<DispositionNoteResponse> DispositionNotes;

    json::value ToJson() const;
};

// ---- Discussions ----

struct CreateLetterDiscussionRequest {
    std::optional<Uuid> ParentID;
    std::string Message;
    std::optional<json::object> Mentions;

    void Decode(JsonFields& f);
};

struct UpdateLetterDiscussionRequest {
    std::string Message;                   // the empty text when absent
    std::optional<json::object> Mentions;  // absent keeps the stored mentions

    void Decode(JsonFields& f);
};

struct LetterDiscussionResponse {
    Uuid ID{};
    Uuid LetterID{};
    std::optional<Uuid> ParentID;  // omitted when absent
    Uuid UserID{};
    std::string Message;
    JSONB Mentions;  // omitted when absent or empty
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::optional<Time> EditedAt;              // omitted when absent
    std::optional<UserResponse> User;          // omitted when not loaded
    std::vector<UserResponse> MentionedUsers;  // omitted when empty

    json::value ToJson() const;
};

struct ListEnhancedDispositionsResponse {
    std::vector<EnhancedDispositionResponse> Dispositions;
    std::vector<LetterDiscussionResponse> Discussions;

    json::value ToJson() const;
};

}  // namespace kelvora
