#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/event_service.hpp"

namespace kelvora {

// HTTP side of the caller's events: the catch-up list and the stream's tickets.
class EventHandlerImpl final : public EventHandler {
public:
    explicit EventHandlerImpl(const EventService& service) : service_(service) {}

    void ListEvents(HttpContext& c) override;
    void CreateTicket(HttpContext& c) override;

private:
    const EventService& service_;
};

}  // namespace kelvora
