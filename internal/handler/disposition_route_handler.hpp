/*
 * Declares the handler that forwards disposition route requests to a service and keeps no state of
 * its own between requests.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/disposition_route_service.hpp"

namespace kelvora {

class DispositionRouteHandlerImpl final : public DispositionRouteHandler {
public:
    explicit DispositionRouteHandlerImpl(const DispositionRouteService& service) : service_(service) {}

    void Create(HttpContext& c) override;
    void Get(HttpContext& c) override;
    void Update(HttpContext& c) override;
    void ListByFromDept(HttpContext& c) override;
    void SetActive(HttpContext& c) override;

private:
    // Held by reference and not owned, so the service must outlive this handler.
    const DispositionRouteService& service_;
};

}  // namespace kelvora
