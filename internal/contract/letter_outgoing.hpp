#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/letter.hpp"
#include "internal/contract/master.hpp"
#include "internal/contract/response.hpp"
#include "internal/entities/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// API records of outgoing letters, their replies and both registers' activity logs.
namespace kelvora {

struct CreateOutgoingLetterRequest {
    std::string Subject;
    std::optional<std::string> Description;
    std::optional<Uuid> RecipientInstitutionID;
    std::optional<std::string> RecipientName;
    std::optional<std::string> RecipientAddress;
    std::optional<Uuid> PriorityID;
    // Ids of the incoming letters answered, kept as sent: the processor refuses a list it cannot use with
    // its own message rather than "invalid body".
    std::optional<json::value> InReplyTo;
    std::vector<CreateIncomingLetterAttachment> Attachments;

    void Decode(JsonFields& f);
};

// Every key optional: absent or null leaves the column; "in_reply_to" replaces the replies when given.
struct UpdateOutgoingLetterRequest {
    std::optional<std::string> Subject;
    std::optional<std::string> Description;
    std::optional<Uuid> RecipientInstitutionID;
    std::optional<std::string> RecipientName;
    std::optional<std::string> RecipientAddress;
    std::optional<Uuid> PriorityID;
    std::optional<json::value> InReplyTo;

    void Decode(JsonFields& f);
};

struct SendOutgoingLetterRequest {
    std::optional<Time> SentAt;  // now when absent
    std::string SentVia;

    void Decode(JsonFields& f);
};

struct CancelOutgoingLetterRequest {
    std::string Reason;

    void Decode(JsonFields& f);
};

// Built by the handler from the query string.
struct ListOutgoingLettersRequest {
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::optional<std::string> Status;
    std::optional<std::string> Query;
    std::optional<Uuid> DepartmentID;
    std::optional<Time> SentAfter;
    std::optional<Time> SentBefore;
};

// An incoming letter an outgoing one answers.
struct RepliedLetterResponse {
    Uuid ID{};
    std::string LetterNumber;
    std::string Subject;

    json::value ToJson() const;
};

struct OutgoingLetterResponse {
    Uuid ID{};
    std::optional<std::string> LetterNumber;  // null until approval
    std::string Subject;
    std::optional<std::string> Description;                   // omitted when absent
    std::optional<InstitutionResponse> RecipientInstitution;  // omitted when absent
    std::optional<std::string> RecipientName;                 // omitted when absent
    std::optional<std::string> RecipientAddress;              // omitted when absent
    std::optional<PriorityResponse> Priority;                 // omitted when absent
    std::optional<Uuid> DepartmentID;                         // omitted when absent
    std::string Status;
    Uuid CreatedBy{};
    std::optional<Uuid> ApprovedBy;           // omitted when absent
    std::optional<Time> ApprovedAt;           // omitted when absent
    std::optional<Time> SentAt;               // omitted when absent
    std::optional<std::string> SentVia;       // omitted when absent
    std::optional<std::string> CancelReason;  // omitted when absent
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::vector<IncomingLetterAttachmentResponse> Attachments;  // an empty list when none
    std::vector<RepliedLetterResponse> InReplyTo;               // an empty list when none

    json::value ToJson() const;
};

struct ListOutgoingLettersResponse {
    std::vector<OutgoingLetterResponse> Letters;
    PaginationResponse Pagination;

    json::value ToJson() const;
};

// An outgoing letter answering an incoming one.
struct ReplyLetterResponse {
    Uuid ID{};
    std::optional<std::string> LetterNumber;  // null until approval
    std::string Subject;
    std::string Status;
    std::optional<Time> SentAt;  // null until dispatch

    json::value ToJson() const;
};

struct ListRepliesResponse {
    std::vector<ReplyLetterResponse> Replies;

    json::value ToJson() const;
};

// One row of a letter's activity log; absent values are null.
struct ActivityLogResponse {
    Uuid ID{};
    std::string ActionType;
    std::optional<Uuid> ActorUserID;
    std::optional<Uuid> ActorDepartmentID;
    std::optional<std::string> TargetType;
    std::optional<Uuid> TargetID;
    std::optional<std::string> FromStatus;
    std::optional<std::string> ToStatus;
    JSONB Context;  // an empty object when the row has none
    Time OccurredAt = kZeroTime;

    json::value ToJson() const;
};

struct ListActivityResponse {
    std::vector<ActivityLogResponse> Activity;

    json::value ToJson() const;
};

}  // namespace kelvora
