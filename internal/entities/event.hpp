#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/entities/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Types of the events that changes write (table events).
namespace event_type {
inline constexpr std::string_view kLetterRegistered = "letter.registered";
inline constexpr std::string_view kLetterUpdated = "letter.updated";
inline constexpr std::string_view kLetterRemoved = "letter.removed";
inline constexpr std::string_view kDispositionCreated = "disposition.created";
inline constexpr std::string_view kDiscussionMention = "discussion.mention";
inline constexpr std::string_view kReceiptChanged = "receipt.changed";
inline constexpr std::string_view kOutgoingApproved = "outgoing.approved";
inline constexpr std::string_view kOutgoingSent = "outgoing.sent";
}  // namespace event_type

// Whom an event concerns, resolved inside the change's transaction when the event is written.
struct EventAudience {
    std::vector<Uuid> Users{};                 // these users
    std::optional<Uuid> RecipientsOf{};        // the recipients of this letter
    std::vector<Uuid> MembersOfDepartments{};  // the current members of these departments
};

// An event as a workflow hands it over. When LetterID is set, the stored data begins with the letter's
// "letter_id" and "letter_number"; Data adds what changed.
struct NewEvent {
    std::string Type{};
    std::optional<Uuid> ActorUserID{};
    std::optional<Uuid> LetterID{};
    json::object Data{};
    EventAudience Audience{};
};

// One stored row of events.
struct Event {
    std::int64_t ID = 0;
    std::string Type;
    Time OccurredAt{};
    std::optional<Uuid> ActorUserID;
    std::optional<Uuid> LetterID;
    JSONB Data;
};

}  // namespace kelvora
