#pragma once

#include <optional>
#include <string>

#include "internal/entities/jsonb.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// What a register export reads and records.
namespace kelvora {

// One letter as a register export shows it, of either register; the members the other register lacks stay
// empty.
struct RegisterRow {
    Uuid ID{};
    std::optional<Time> CreatedAt;
    std::optional<std::string> LetterNumber;  // an outgoing draft has none yet
    std::optional<std::string> ReferenceNumber;
    std::optional<Time> ReceivedDate;             // incoming
    std::optional<Time> DueDate;                  // incoming
    std::optional<Time> ApprovedAt;               // outgoing
    std::optional<Time> SentAt;                   // outgoing
    std::optional<std::string> PartyName;         // the recipient's name (outgoing)
    std::optional<std::string> PartyInstitution;  // the sender (incoming) or the recipient's institution
    std::string Subject;
    std::string Status;
    std::optional<std::string> Priority;
    std::optional<std::string> Attachments;  // the file names, one per line, in upload order
};

// Table register_activity_logs: actions on a whole register; rows are only inserted.
struct RegisterActivityLog {
    Uuid ID{};
    std::string Register;  // LetterKindName
    std::string ActionType;
    std::optional<Uuid> ActorUserID;
    JSONB Context;
    Time OccurredAt = kZeroTime;
};

}  // namespace kelvora
