#include "internal/service/event_service.hpp"

#include "internal/appcontext/context_info.hpp"
#include "internal/transformer/event_transformer.hpp"
#include "internal/util/digest.hpp"

namespace kelvora {

namespace {

constexpr std::size_t kTicketBytes = 32;

}  // namespace

Result<ListEventsResponse> EventServiceImpl::ListEvents(const Context& ctx, const ListEventsRequest& request) const {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    if (auto kept = CheckCursor(ctx, request.After); !kept) return Fail(kept.error());
    auto found = events_.ListForUser(ctx, (*caller)->UserID, request.After, request.Limit);
    if (!found) return Fail(found.error());
    ListEventsResponse out;
    out.Events.reserve(found->size());
    for (const Event& e : *found) out.Events.push_back(EventToContract(e));
    out.Next = found->empty() ? request.After : found->back().ID;
    return out;
}

Result<EventTicketResponse> EventServiceImpl::CreateTicket(const Context& ctx) const {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    auto ticket = RandomHex(kTicketBytes);
    if (!ticket) return Fail(ticket.error());
    EventTicketResponse out;
    out.Ticket = std::move(*ticket);
    out.ExpiresAt = Now() + kEventTicketLifetime;
    // A stream opened with the ticket ends when the token that asked for it expires.
    if (auto s = events_.CreateTicket(ctx, Sha256Hex(out.Ticket), (*caller)->UserID, out.ExpiresAt,
                                      (*caller)->TokenExpiresAt);
        !s) {
        return Fail(s.error());
    }
    return out;
}

Result<std::optional<TicketHolder>> EventServiceImpl::RedeemTicket(const Context& ctx, std::string_view ticket) const {
    return events_.RedeemTicket(ctx, Sha256Hex(ticket));
}

Status EventServiceImpl::CheckCursor(const Context& ctx, std::int64_t after) const {
    if (after <= 0) return {};
    // A cursor always names an event the caller was given; once that event is gone, so may be others
    // after it, and the client reloads its lists instead.
    auto state = events_.CursorState(ctx, after);
    if (!state) return Fail(state.error());
    if (!state->Exists && (!state->Oldest || after < *state->Oldest)) {
        return Fail(Error(ErrorKind::kNotFound, std::string(kCursorTooOld)));
    }
    return {};
}

}  // namespace kelvora
