#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/webhook.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table webhooks.
class WebhookRepository {
public:
    virtual ~WebhookRepository() = default;
    virtual Result<std::vector<Webhook>> List(const Context& ctx) const = 0;
    // "record not found" when there is none.
    virtual Result<Webhook> Get(const Context& ctx, const Uuid& id) const = 0;
    // Sets the id and both times.
    virtual Status Create(const Context& ctx, Webhook& webhook) const = 0;
    // Writes every column but the id, the author and created_at; sets updated_at. Not found when gone.
    virtual Status Update(const Context& ctx, Webhook& webhook) const = 0;
    // Not found when there is none.
    virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
};

class WebhookRepositoryImpl final : public WebhookRepository {
public:
    explicit WebhookRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::vector<Webhook>> List(const Context& ctx) const override;
    Result<Webhook> Get(const Context& ctx, const Uuid& id) const override;
    Status Create(const Context& ctx, Webhook& webhook) const override;
    Status Update(const Context& ctx, Webhook& webhook) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
