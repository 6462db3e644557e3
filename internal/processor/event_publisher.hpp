#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/entities/event.hpp"
#include "internal/repository/event_repository.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// The one way a change announces itself: its event goes into the outbox in the change's transaction.
class EventPublisher {
public:
    virtual ~EventPublisher() = default;
    // Writes the event inside the transaction ctx carries, by the caller when the event names no actor.
    // It holds the events' commit-order lock until the transaction ends, so a workflow publishes as its
    // last statement.
    virtual Status Publish(const Context& ctx, NewEvent event) const = 0;
    // The same as the last statement of a batch that runs in that transaction.
    virtual void Publish(const Context& ctx, NewEvent event, WriteBatch& batch) const = 0;
};

class EventPublisherImpl final : public EventPublisher {
public:
    explicit EventPublisherImpl(const EventRepository& repository) : repository_(repository) {}

    Status Publish(const Context& ctx, NewEvent event) const override;
    void Publish(const Context& ctx, NewEvent event, WriteBatch& batch) const override;

private:
    const EventRepository& repository_;
};

}  // namespace kelvora
