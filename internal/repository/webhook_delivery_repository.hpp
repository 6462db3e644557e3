#pragma once

#include <cstdint>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/webhook.hpp"
#include "internal/jobs/job_queue.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// The key of a delivery as the job queue carries it: "<webhook id>/<event id>".
std::string DeliveryKey(const Uuid& webhook_id, std::int64_t event_id);
Result<std::pair<Uuid, std::int64_t>> ParseDeliveryKey(std::string_view key);

// Tables webhook_deliveries (a job queue: rows are written with the event, see EventRepository::Append)
// and webhook_delivery_attempts.
class WebhookDeliveryRepository : public JobStore {
public:
    // A webhook's attempts, newest first.
    virtual Result<std::vector<WebhookDeliveryAttempt>> ListAttempts(const Context& ctx, const Uuid& webhook_id,
                                                                     std::int64_t limit) const = 0;
    // Makes the delivery due now with a fresh time to retry in. Not found when there is none.
    virtual Status Requeue(const Context& ctx, const Uuid& webhook_id, std::int64_t event_id,
                           const Time& now) const = 0;
};

class WebhookDeliveryRepositoryImpl final : public WebhookDeliveryRepository {
public:
    explicit WebhookDeliveryRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::optional<Job>> Claim(const Context& ctx, std::string_view owner, const Time& now,
                                     const Time& claimed_until) const override;
    Result<bool> Finish(const Context& ctx, const Job& job, std::string_view owner,
                        const JobResult& result) const override;
    Status Release(const Context& ctx, const Job& job, std::string_view owner) const override;
    Result<std::vector<WebhookDeliveryAttempt>> ListAttempts(const Context& ctx, const Uuid& webhook_id,
                                                             std::int64_t limit) const override;
    Status Requeue(const Context& ctx, const Uuid& webhook_id, std::int64_t event_id, const Time& now) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
