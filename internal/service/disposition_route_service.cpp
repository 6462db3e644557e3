/*
 * Manages the routes along which one department may pass dispositions to another, translating
 * between request, stored route and response. Reads and writes go straight to the repository,
 * whose errors are returned unchanged. The listing is tied to the caller's own department, taken
 * from the context.
 */
#include "internal/service/disposition_route_service.hpp"

#include "internal/appcontext/context_info.hpp"

namespace kelvora {

Result<DispositionRouteResponse> DispositionRouteServiceImpl::Create(const Context& ctx,
                                                                     const CreateDispositionRouteRequest& req) const {
    DispositionRoute route;
    route.FromDepartmentID = req.FromDepartmentID;
    route.ToDepartmentID = req.ToDepartmentID;
    // An option the request leaves unset keeps the value a new DispositionRoute starts with.
    if (req.IsActive) route.IsActive = req.IsActive;
    if (req.AllowedActions) route.AllowedActions = req.AllowedActions;
    if (auto s = repo_.Create(ctx, route); !s) return Fail(s.error());
    // The departments are not loaded here: the answer shows them empty.
    return DispositionRouteToContract(route);
}

Result<DispositionRouteResponse> DispositionRouteServiceImpl::Get(const Context& ctx, const Uuid& id) const {
    auto route = repo_.Get(ctx, id);
    if (!route) return Fail(route.error());
    return DispositionRouteToContract(*route);
}

Result<DispositionRouteResponse> DispositionRouteServiceImpl::Update(const Context& ctx, const Uuid& id,
                                                                     const UpdateDispositionRouteRequest& req) const {
    // Read first, because the whole route is written back: what the request leaves unset keeps its
    // stored value. The two departments cannot be changed here.
    auto route = repo_.Get(ctx, id);
    if (!route) return Fail(route.error());
    if (req.IsActive) route->IsActive = req.IsActive;
    if (req.AllowedActions) route->AllowedActions = req.AllowedActions;
    if (auto s = repo_.Update(ctx, *route); !s) return Fail(s.error());
    return DispositionRouteToContract(*route);
}

Result<ListDispositionRoutesResponse> DispositionRouteServiceImpl::ListByFromDept(const Context& ctx) const {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    // The department comes from the caller, not from a parameter, so a request cannot name another
    // one.
    auto routes = repo_.ListByFromDept(ctx, (*caller)->DepartmentID);
    if (!routes) return Fail(routes.error());
    return ListDispositionRoutesResponse{DispositionRoutesToContract(*routes)};
}

Status DispositionRouteServiceImpl::SetActive(const Context& ctx, const Uuid& id, bool active) const {
    // Switches the flag without loading the route, so only a status comes back.
    return repo_.SetActive(ctx, id, active);
}

}  // namespace kelvora
