#include "internal/processor/event_publisher.hpp"

#include "internal/appcontext/context_info.hpp"

namespace kelvora {

Status EventPublisherImpl::Publish(const Context& ctx, NewEvent event) const {
    if (!event.ActorUserID) {
        if (auto caller = CallerOf(ctx)) event.ActorUserID = (*caller)->UserID;
    }
    auto id = repository_.Append(ctx, event, Now());
    if (!id) return Fail(id.error());
    return {};
}

}  // namespace kelvora
