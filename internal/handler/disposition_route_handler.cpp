/*
 * Reads the id and body of a disposition-route request, calls the service and hands the result to
 * resource::Answer, whose callback writes a successful value. Creation answers through
 * resource::Created, the other value-bearing calls through resource::Ok.
 */
#include "internal/handler/disposition_route_handler.hpp"

#include "internal/http/response.hpp"

namespace kelvora {

void DispositionRouteHandlerImpl::Create(HttpContext& c) {
    auto req = resource::Body<CreateDispositionRouteRequest>(c);
    if (!req) return;
    resource::Answer(c, service_.Create(c.Ctx(), *req), [&](const auto& r) { resource::Created(c, r.ToJson()); });
}

void DispositionRouteHandlerImpl::Get(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    resource::Answer(c, service_.Get(c.Ctx(), *id), [&](const auto& r) { resource::Ok(c, r.ToJson()); });
}

void DispositionRouteHandlerImpl::Update(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto req = resource::Body<UpdateDispositionRouteRequest>(c);
    if (!req) return;
    resource::Answer(c, service_.Update(c.Ctx(), *id, *req), [&](const auto& r) { resource::Ok(c, r.ToJson()); });
}

void DispositionRouteHandlerImpl::ListByFromDept(HttpContext& c) {
    resource::Answer(c, service_.ListByFromDept(c.Ctx()), [&](const auto& r) { resource::Ok(c, r.ToJson()); });
}

// A request without the parameter switches the route on, because an empty optional differs from
// "false"; so do "False" and "0". The service returns no value here, so success is answered
// without a route in it.
void DispositionRouteHandlerImpl::SetActive(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    // Only the exact text "false" switches a route off.
    const bool active = c.Query("active") != std::optional<std::string>("false");
    if (auto s = service_.SetActive(c.Ctx(), *id, active); !s) return resource::OperationFailed(c, s.error());
    resource::Updated(c);
}

}  // namespace kelvora
