/*
 * Declares the webhook routes' handler, whose methods read their input from the HttpContext and
 * write the answer back into it.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/webhook_service.hpp"

namespace kelvora {

// HTTP side of the webhooks other systems register.
class WebhookHandlerImpl final : public WebhookHandler {
public:
    explicit WebhookHandlerImpl(const WebhookService& service) : service_(service) {}

    void List(HttpContext& c) override;
    void Create(HttpContext& c) override;
    void Get(HttpContext& c) override;
    void Update(HttpContext& c) override;
    void Delete(HttpContext& c) override;
    void ListAttempts(HttpContext& c) override;
    void RetryDelivery(HttpContext& c) override;

private:
    // Held by reference, not owned: the service must outlive this handler.
    const WebhookService& service_;
};

}  // namespace kelvora
