/*
 * Reads webhook requests from JSON fields and writes webhooks, their delivery attempts and
 * requeued deliveries as JSON. The secret comes in through both requests, but no answer has a key
 * for it. Keys are written in every case, with null standing for a value that is not there.
 */
#include "internal/contract/webhook.hpp"

namespace kelvora {

void CreateWebhookRequest::Decode(JsonFields& f) {
    f.Str("url", URL).Str("secret", Secret).StrList("event_types", EventTypes).Bool("active", Active);
}

// Same keys as on creation, but the targets are optional, so an event list that was not sent stays
// distinct from an empty one.
void UpdateWebhookRequest::Decode(JsonFields& f) {
    f.Str("url", URL).Str("secret", Secret).StrList("event_types", EventTypes).Bool("active", Active);
}

json::value WebhookResponse::ToJson() const {
    json::object o;
    o.reserve(6);
    o.emplace("id", UuidText(ID));
    o.emplace("url", URL);
    // Starts as an empty array, so a webhook without event types shows [] and not null.
    json::array types;
    for (const auto& t : EventTypes) types.emplace_back(t);
    o.emplace("event_types", std::move(types));
    o.emplace("active", Active);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListWebhooksResponse::ToJson() const {
    json::object o;
    o.emplace("webhooks", ToJsonArray(Webhooks));
    return o;
}

json::value WebhookAttemptResponse::ToJson() const {
    json::object o;
    o.reserve(6);
    o.emplace("event_id", EventID);
    o.emplace("attempt", Attempt);
    o.emplace("attempted_at", TimeJson(AttemptedAt));
    // The status, the error and the next attempt keep their keys when unset, so every attempt has
    // the same six keys.
    o.emplace("status_code", StatusCode ? json::value(*StatusCode) : json::value(nullptr));
    o.emplace("error", Error ? json::value(*Error) : json::value(nullptr));
    o.emplace("next_attempt_at", NextAttemptAt ? TimeJson(*NextAttemptAt) : json::value(nullptr));
    return o;
}

json::value ListWebhookAttemptsResponse::ToJson() const {
    json::object o;
    o.emplace("attempts", ToJsonArray(Attempts));
    return o;
}

json::value WebhookDeliveryResponse::ToJson() const {
    json::object o;
    o.reserve(3);
    o.emplace("event_id", EventID);
    o.emplace("status", Status);
    o.emplace("next_attempt_at", TimeJson(NextAttemptAt));
    return o;
}

}  // namespace kelvora
