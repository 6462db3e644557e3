#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// One event as the list and the stream show it.
struct EventResponse {
    std::int64_t ID = 0;
    std::string Type;
    Time OccurredAt{};
    std::optional<Uuid> ActorUserID;
    std::optional<Uuid> LetterID;
    json::object Data;

    json::value ToJson() const;
};

struct ListEventsRequest {
    std::int64_t After = 0;    // the cursor: events with a larger id
    std::int64_t Limit = 100;  // 1 to 1000
};

struct ListEventsResponse {
    std::vector<EventResponse> Events;
    std::int64_t Next = 0;  // the cursor for the next call: the last id listed, else the one given

    json::value ToJson() const;
};

struct EventTicketResponse {
    std::string Ticket;
    Time ExpiresAt{};

    json::value ToJson() const;
};

}  // namespace kelvora
