#pragma once

#include <cstdint>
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

// One attempt to deliver an event: the receiver's status, or the error when no answer came.
struct WebhookAttemptResponse {
    std::int64_t EventID = 0;
    int Attempt = 0;
    Time AttemptedAt{};
    std::optional<int> StatusCode;
    std::optional<std::string> Error;
    std::optional<Time> NextAttemptAt;  // null once delivered or failed

    json::value ToJson() const;
};

struct ListWebhookAttemptsResponse {
    std::vector<WebhookAttemptResponse> Attempts;  // newest first

    json::value ToJson() const;
};

// A delivery queued again.
struct WebhookDeliveryResponse {
    std::int64_t EventID = 0;
    std::string Status;
    Time NextAttemptAt{};

    json::value ToJson() const;
};

}  // namespace kelvora
