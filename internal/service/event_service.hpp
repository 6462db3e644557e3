#pragma once

#include <chrono>

#include "internal/appcontext/context.hpp"
#include "internal/contract/event.hpp"
#include "internal/repository/event_repository.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

inline constexpr std::string_view kCursorTooOld = "cursor too old";
inline constexpr std::chrono::seconds kEventTicketLifetime{60};

// The caller's events: the catch-up list and the tickets of the stream.
class EventService {
public:
    virtual ~EventService() = default;
    // Oldest first, without the types the caller muted. A cursor whose event the retention deleted fails
    // as not found with kCursorTooOld.
    virtual Result<ListEventsResponse> ListEvents(const Context& ctx, const ListEventsRequest& request) const = 0;
    // A random single-use ticket of the caller for the stream, valid kEventTicketLifetime.
    virtual Result<EventTicketResponse> CreateTicket(const Context& ctx) const = 0;
    // Uses the ticket up: whom it was made for while it is valid, nullopt for an unknown, used or expired one.
    virtual Result<std::optional<TicketHolder>> RedeemTicket(const Context& ctx, std::string_view ticket) const = 0;
    // Fails as not found with kCursorTooOld when the retention deleted the cursor's event.
    virtual Status CheckCursor(const Context& ctx, std::int64_t after) const = 0;
    // The cursor of "from now on": the largest id committed so far.
    virtual Result<std::int64_t> LatestEventID(const Context& ctx) const = 0;
};

class EventServiceImpl final : public EventService {
public:
    explicit EventServiceImpl(const EventRepository& events) : events_(events) {}

    Result<ListEventsResponse> ListEvents(const Context& ctx, const ListEventsRequest& request) const override;
    Result<EventTicketResponse> CreateTicket(const Context& ctx) const override;
    Result<std::optional<TicketHolder>> RedeemTicket(const Context& ctx, std::string_view ticket) const override;
    Status CheckCursor(const Context& ctx, std::int64_t after) const override;
    Result<std::int64_t> LatestEventID(const Context& ctx) const override { return events_.LatestID(ctx); }

private:
    const EventRepository& events_;
};

}  // namespace kelvora
