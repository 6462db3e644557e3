#pragma once

#include <functional>

#include "internal/appcontext/context.hpp"
#include "internal/contract/webhook.hpp"
#include "internal/repository/webhook_delivery_repository.hpp"
#include "internal/repository/webhook_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/secret_box.hpp"

namespace kelvora {

inline constexpr std::size_t kMinWebhookSecret = 32;

// The webhooks that other systems register; their secrets are kept sealed.
class WebhookService {
public:
    virtual ~WebhookService() = default;
    virtual Result<ListWebhooksResponse> List(const Context& ctx) const = 0;
    virtual Result<WebhookResponse> Get(const Context& ctx, const Uuid& id) const = 0;
    // Refusals are validation errors with the texts "invalid url", "secret too short", "invalid event type".
    virtual Result<WebhookResponse> Create(const Context& ctx, const CreateWebhookRequest& request) const = 0;
    virtual Result<WebhookResponse> Update(const Context& ctx, const Uuid& id,
                                           const UpdateWebhookRequest& request) const = 0;
    virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
    // The webhook's delivery attempts, newest first; "webhook not found" when there is no such webhook.
    virtual Result<ListWebhookAttemptsResponse> ListAttempts(const Context& ctx, const Uuid& id,
                                                             std::int64_t limit) const = 0;
    // Makes the delivery of the event due at once; "webhook not found", "delivery not found".
    virtual Result<WebhookDeliveryResponse> Retry(const Context& ctx, const Uuid& id, std::int64_t event_id) const = 0;
};

class WebhookServiceImpl final : public WebhookService {
public:
    WebhookServiceImpl(const WebhookRepository& webhooks, const WebhookDeliveryRepository& deliveries,
                       SecretBox secrets, std::function<void()> queued = {})
        : webhooks_(webhooks), deliveries_(deliveries), secrets_(secrets), queued_(std::move(queued)) {}

    Result<ListWebhooksResponse> List(const Context& ctx) const override;
    Result<WebhookResponse> Get(const Context& ctx, const Uuid& id) const override;
    Result<WebhookResponse> Create(const Context& ctx, const CreateWebhookRequest& request) const override;
    Result<WebhookResponse> Update(const Context& ctx, const Uuid& id,
                                   const UpdateWebhookRequest& request) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;
    Result<ListWebhookAttemptsResponse> ListAttempts(const Context& ctx, const Uuid& id,
                                                     std::int64_t limit) const override;
    Result<WebhookDeliveryResponse> Retry(const Context& ctx, const Uuid& id, std::int64_t event_id) const override;

private:
    // "webhook not found" unless the webhook exists.
    Status Exists(const Context& ctx, const Uuid& id) const;

    const WebhookRepository& webhooks_;
    const WebhookDeliveryRepository& deliveries_;
    SecretBox secrets_;
    std::function<void()> queued_;  // wakes the senders
};

// An absolute http or https URL with a host.
bool ValidWebhookUrl(std::string_view url);

}  // namespace kelvora
