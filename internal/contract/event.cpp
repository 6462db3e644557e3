/*
 * Writes an event, a page of events and a ticket as JSON objects, the page passing its events
 * through ToJsonArray.
 */
#include "internal/contract/event.hpp"

namespace kelvora {

json::value EventResponse::ToJson() const {
    json::object o;
    o.reserve(6);
    o.emplace("id", ID);
    o.emplace("type", Type);
    o.emplace("occurred_at", TimeJson(OccurredAt));
    // Without an actor the key stays, holding null, and letter_id does the same, so an event has
    // six keys either way.
    o.emplace("actor_user_id", ActorUserID ? UuidJson(*ActorUserID) : json::value(nullptr));
    o.emplace("letter_id", LetterID ? UuidJson(*LetterID) : json::value(nullptr));
    o.emplace("data", Data);
    return o;
}

json::value ListEventsResponse::ToJson() const {
    json::object o;
    o.reserve(2);
    o.emplace("events", ToJsonArray(Events));
    o.emplace("next", Next);
    return o;
}

json::value EventTicketResponse::ToJson() const {
    json::object o;
    o.reserve(2);
    o.emplace("ticket", Ticket);
    o.emplace("expires_at", TimeJson(ExpiresAt));
    return o;
}

}  // namespace kelvora
