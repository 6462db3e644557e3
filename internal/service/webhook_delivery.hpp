#pragma once

#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/client/webhook_client.hpp"
#include "internal/jobs/job_queue.hpp"
#include "internal/repository/event_repository.hpp"
#include "internal/repository/webhook_repository.hpp"
#include "internal/util/secret_box.hpp"

namespace kelvora {

// The value of X-Kelvora-Signature: "sha256=" and the hex HMAC-SHA256 of timestamp "." body.
std::string WebhookSignature(std::string_view secret, std::string_view timestamp, std::string_view body);

// Sends one delivery of the webhook deliveries' queue: the event's JSON, signed with the webhook's secret.
// 2xx is delivered; any other status, a time-out or a connection failure is tried again.
class WebhookDelivery {
public:
    WebhookDelivery(const WebhookRepository& webhooks, const EventRepository& events, const WebhookClient& client,
                    SecretBox secrets)
        : webhooks_(webhooks), events_(events), client_(client), secrets_(secrets) {}

    JobOutcome Run(const Context& ctx, const Job& job) const;

private:
    const WebhookRepository& webhooks_;
    const EventRepository& events_;
    const WebhookClient& client_;
    SecretBox secrets_;
};

}  // namespace kelvora
