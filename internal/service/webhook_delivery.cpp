/*
 * Carries out one queued webhook delivery and tells the queue how it went. Run loads the webhook
 * and the event named by the job's key, opens the stored secret, then signs and posts the event.
 * Conditions that another attempt would not cure end as Failed, while lookup errors and
 * unsuccessful sends end as Retry.
 */
#include "internal/service/webhook_delivery.hpp"

#include <chrono>

#include "internal/repository/webhook_delivery_repository.hpp"
#include "internal/transformer/event_transformer.hpp"
#include "internal/util/json.hpp"

namespace kelvora {

std::string WebhookSignature(std::string_view secret, std::string_view timestamp, std::string_view body) {
    std::string signed_text;
    signed_text.reserve(timestamp.size() + 1 + body.size());
    // The timestamp is part of the signed text, so changing it invalidates the signature. For
    // timestamp "1700000000" and body "{}" the text is "1700000000.{}".
    signed_text.append(timestamp).append(".").append(body);
    return "sha256=" + HmacSha256Hex(secret, signed_text);
}

JobOutcome WebhookDelivery::Run(const Context& ctx, const Job& job) const {
    auto key = ParseDeliveryKey(job.Key);
    if (!key) return JobOutcome::Failed(key.error().message());
    // The database away: the attempt counts and waits like a failed send.
    auto webhook = webhooks_.Get(ctx, key->first);
    if (!webhook) return JobOutcome::Retry(webhook.error().message());
    if (!webhook->Active) return JobOutcome::Failed("webhook inactive");
    auto event = events_.Get(ctx, key->second);
    if (!event) return JobOutcome::Retry(event.error().message());
    auto secret = secrets_.Open(webhook->Secret);
    if (!secret) return JobOutcome::Failed("secret cannot be opened");

    WebhookPost post;
    post.URL = webhook->URL;
    // Encoded once: the signature covers exactly these bytes, so Body must not change after the
    // headers are built.
    post.Body = EncodeJson(EventToContract(*event).ToJson());
    const std::string timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    post.Headers = {
        {"X-Kelvora-Event", event->Type},
        {"X-Kelvora-Delivery", std::to_string(event->ID)},
        {"X-Kelvora-Timestamp", timestamp},
        {"X-Kelvora-Signature", WebhookSignature(*secret, timestamp, post.Body)},
    };
    const WebhookAnswer answer = client_.Post(ctx, post);
    // Tested first, because a cancelled send says nothing about the receiver and must not be taken
    // for a failed one.
    if (answer.Cancelled) return JobOutcome::Abandoned();
    if (!answer.Status) return JobOutcome::Retry(answer.Error);
    if (*answer.Status >= 200 && *answer.Status < 300) return JobOutcome::Done(answer.Status);
    // The receiver answered, so the status is recorded instead of an error text. A 204 was done
    // above; a 302, 404 or 500 ends here.
    return JobOutcome::Retry({}, answer.Status);
}

}  // namespace kelvora
