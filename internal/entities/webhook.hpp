#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table webhooks. Secret holds the sealed signing secret, never the secret itself.
struct Webhook {
    Uuid ID{};
    std::string URL;
    std::string Secret;
    std::vector<std::string> EventTypes;  // empty: every type
    bool Active = true;
    std::optional<Uuid> CreatedBy;
    Time CreatedAt{};
    Time UpdatedAt{};
};

// Delivery states (table webhook_deliveries).
namespace delivery_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";
}  // namespace delivery_status

// One row of webhook_delivery_attempts.
struct WebhookDeliveryAttempt {
    std::int64_t EventID = 0;
    int Attempt = 0;
    Time AttemptedAt{};
    std::optional<int> StatusCode;
    std::optional<std::string> Error;
    std::optional<Time> NextAttemptAt;
};

}  // namespace kelvora
