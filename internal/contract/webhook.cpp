#include "internal/contract/webhook.hpp"

namespace kelvora {

void CreateWebhookRequest::Decode(JsonFields& f) {
    f.Str("url", URL).Str("secret", Secret).StrList("event_types", EventTypes).Bool("active", Active);
}

void UpdateWebhookRequest::Decode(JsonFields& f) {
    f.Str("url", URL).Str("secret", Secret).StrList("event_types", EventTypes).Bool("active", Active);
}

json::value WebhookResponse::ToJson() const {
    json::object o;
    o.reserve(6);
    o.emplace("id", UuidText(ID));
    o.emplace("url", URL);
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

}  // namespace kelvora
