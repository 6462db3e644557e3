#pragma once

#include <chrono>

#include "internal/handler/interfaces.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/event_feed.hpp"
#include "internal/service/event_service.hpp"

namespace kelvora {

// HTTP side of the caller's events: the catch-up list, the stream's tickets and the stream.
class EventHandlerImpl final : public EventHandler {
public:
    struct Options {
        std::chrono::seconds heartbeat{15};  // a comment line after this long without an event
    };

    EventHandlerImpl(const EventService& service, AuthGuardService& auth, EventFeed& feed, Options options)
        : service_(service), auth_(auth), feed_(feed), options_(options) {}

    void ListEvents(HttpContext& c) override;
    void CreateTicket(HttpContext& c) override;
    // Server-Sent Events of the caller (bearer token, or a ticket as ?ticket=), after Last-Event-ID or
    // ?after=; the feed writes them, the handler only opens the stream.
    void Stream(HttpContext& c) override;

private:
    const EventService& service_;
    AuthGuardService& auth_;
    EventFeed& feed_;
    Options options_;
};

}  // namespace kelvora
