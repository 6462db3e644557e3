#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

struct CreateWebhookRequest {
    std::string URL;
    std::string Secret;
    std::vector<std::string> EventTypes;  // empty: every type
    std::optional<bool> Active;           // absent: true
    void Decode(JsonFields& f);
};

// Every key optional: an absent one keeps the stored value.
struct UpdateWebhookRequest {
    std::optional<std::string> URL;
    std::optional<std::string> Secret;
    std::optional<std::vector<std::string>> EventTypes;
    std::optional<bool> Active;
    void Decode(JsonFields& f);
};

// A webhook as answered: never its secret.
struct WebhookResponse {
    Uuid ID{};
    std::string URL;
    std::vector<std::string> EventTypes;
    bool Active = true;
    Time CreatedAt{};
    Time UpdatedAt{};

    json::value ToJson() const;
};

struct ListWebhooksResponse {
    std::vector<WebhookResponse> Webhooks;

    json::value ToJson() const;
};

}  // namespace kelvora
