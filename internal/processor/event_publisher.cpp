/*
 * Fills in the event's actor from the caller when it names none, then appends the event to the
 * event repository, directly or as part of a batch.
 */
#include "internal/processor/event_publisher.hpp"

#include "internal/appcontext/context_info.hpp"

namespace kelvora {

namespace {

void ActorFromCaller(const Context& ctx, NewEvent& event) {
    if (event.ActorUserID) return;
    // Without a caller the event goes out with no actor; that is no error.
    if (auto caller = CallerOf(ctx)) event.ActorUserID = (*caller)->UserID;
}

}  // namespace

Status EventPublisherImpl::Publish(const Context& ctx, NewEvent event) const {
    ActorFromCaller(ctx, event);
    auto id = repository_.Append(ctx, event, Now());
    if (!id) return Fail(id.error());
    return {};
}

void EventPublisherImpl::Publish(const Context& ctx, NewEvent event, WriteBatch& batch) const {
    ActorFromCaller(ctx, event);
    repository_.Append(event, Now(), batch);
}

}  // namespace kelvora
