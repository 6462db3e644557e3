/*
 * Copies a stored event into its API record field by field; an event without Data gets an empty
 * JSON object instead of a missing value.
 */
#include "internal/transformer/event_transformer.hpp"

namespace kelvora {

EventResponse EventToContract(const Event& event) {
    return EventResponse{.ID = event.ID,
                         .Type = event.Type,
                         .OccurredAt = event.OccurredAt,
                         .ActorUserID = event.ActorUserID,
                         .LetterID = event.LetterID,
                         .Data = event.Data.value_or(json::object{})};
}

}  // namespace kelvora
