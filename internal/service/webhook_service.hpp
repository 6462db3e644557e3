#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/contract/webhook.hpp"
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
};

class WebhookServiceImpl final : public WebhookService {
public:
    WebhookServiceImpl(const WebhookRepository& webhooks, SecretBox secrets) : webhooks_(webhooks), secrets_(secrets) {}

    Result<ListWebhooksResponse> List(const Context& ctx) const override;
    Result<WebhookResponse> Get(const Context& ctx, const Uuid& id) const override;
    Result<WebhookResponse> Create(const Context& ctx, const CreateWebhookRequest& request) const override;
    Result<WebhookResponse> Update(const Context& ctx, const Uuid& id,
                                   const UpdateWebhookRequest& request) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;

private:
    const WebhookRepository& webhooks_;
    SecretBox secrets_;
};

// An absolute http or https URL with a host.
bool ValidWebhookUrl(std::string_view url);

}  // namespace kelvora
