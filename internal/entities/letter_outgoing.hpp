#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/entities/letter.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// The outgoing correspondence and the case files that hold letters of both registers.
namespace kelvora {

// Which register a letter belongs to; stored as "incoming" or "outgoing".
enum class LetterKind { kIncoming, kOutgoing };

inline std::string_view LetterKindName(LetterKind kind) {
    return kind == LetterKind::kIncoming ? "incoming" : "outgoing";
}
inline std::optional<LetterKind> ParseLetterKind(std::string_view text) {
    if (text == "incoming") return LetterKind::kIncoming;
    if (text == "outgoing") return LetterKind::kOutgoing;
    return std::nullopt;
}

// The life of an outgoing letter: a draft is approved (and numbered), sent, and may be cancelled after
// approval; a cancelled letter keeps its number.
namespace outgoing_status {
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace outgoing_status

// Table letters_outgoing. `deleted_at` is not part of the record: only the removal statement sets it.
struct LetterOutgoing {
    Uuid ID{};
    std::optional<std::string> LetterNumber;  // given at approval
    std::string Subject;
    std::optional<std::string> Description;
    std::optional<Uuid> RecipientInstitutionID;
    std::optional<std::string> RecipientName;
    std::optional<std::string> RecipientAddress;
    std::optional<Uuid> PriorityID;
    std::optional<Uuid> DepartmentID;
    std::string Status{outgoing_status::kDraft};
    Uuid CreatedBy{};
    std::optional<Uuid> ApprovedBy;
    std::optional<Time> ApprovedAt;
    std::optional<Time> SentAt;
    std::optional<std::string> SentVia;
    std::optional<std::string> CancelReason;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// Table letter_outgoing_attachments: the columns of the incoming attachments.
using LetterOutgoingAttachment = LetterIncomingAttachment;

// Table letter_outgoing_activity_logs: the incoming log's shape.
using LetterOutgoingActivityLog = LetterIncomingActivityLog;

// Table letter_replies: an outgoing letter answers an incoming one.
struct LetterReply {
    Uuid OutgoingLetterID{};
    Uuid IncomingLetterID{};
    Time CreatedAt = kZeroTime;
};

// An incoming letter an outgoing one answers, as its answer names it.
struct RepliedLetter {
    Uuid OutgoingLetterID{};
    Uuid ID{};
    std::string LetterNumber;
    std::string Subject;
};

// An outgoing letter that answers an incoming one, as the incoming letter's replies show it.
struct ReplyLetter {
    Uuid ID{};
    std::optional<std::string> LetterNumber;
    std::string Subject;
    std::string Status;
    std::optional<Time> SentAt;
};

namespace case_file_status {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kClosed = "closed";
}  // namespace case_file_status

// Table case_files.
struct CaseFile {
    Uuid ID{};
    std::string Code;
    std::string Title;
    std::optional<std::string> Description;
    std::optional<Uuid> DepartmentID;
    std::string Status{case_file_status::kOpen};
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::optional<Time> ClosedAt;
};

// Table case_file_letters.
struct CaseFileLetter {
    Uuid CaseFileID{};
    std::string LetterKind;
    Uuid LetterID{};
    Uuid AddedBy{};
    Time AddedAt = kZeroTime;
};

// A letter of either register as a case file lists it; `Date` is the received date of an incoming
// letter, the dispatch (or else creation) time of an outgoing one.
struct CaseFileEntry {
    std::string Kind;
    Uuid ID{};
    std::optional<std::string> LetterNumber;
    std::string Subject;
    std::string Status;
    std::optional<Time> Date;
};

}  // namespace kelvora
