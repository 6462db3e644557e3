/*
 * Declares the route operations as an abstract class and an implementation that runs them against
 * a repository. Callers can hold the interface alone, so another implementation can stand in for
 * it. A Result holds either the answer or an error, and SetActive, which has no answer to give,
 * returns a bare Status.
 */
#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/contract/disposition_route.hpp"
#include "internal/repository/disposition_route_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

class DispositionRouteService {
public:
    virtual ~DispositionRouteService() = default;
    virtual Result<DispositionRouteResponse> Create(const Context& ctx,
                                                    const CreateDispositionRouteRequest& req) const = 0;
    virtual Result<DispositionRouteResponse> Get(const Context& ctx, const Uuid& id) const = 0;
    // The departments of a route are not changed by an update: only IsActive and AllowedActions
    // are taken from the request.
    virtual Result<DispositionRouteResponse> Update(const Context& ctx, const Uuid& id,
                                                    const UpdateDispositionRouteRequest& req) const = 0;
    // Routes leaving the caller's department.
    virtual Result<ListDispositionRoutesResponse> ListByFromDept(const Context& ctx) const = 0;
    // Passes one flag to the repository without loading the route first, unlike Update.
    virtual Status SetActive(const Context& ctx, const Uuid& id, bool active) const = 0;
};

// Routes are reference data for the clients: nothing about them is verified here.
class DispositionRouteServiceImpl final : public DispositionRouteService {
public:
    explicit DispositionRouteServiceImpl(const DispositionRouteRepository& repo) : repo_(repo) {}

    Result<DispositionRouteResponse> Create(const Context& ctx,
                                            const CreateDispositionRouteRequest& req) const override;
    Result<DispositionRouteResponse> Get(const Context& ctx, const Uuid& id) const override;
    Result<DispositionRouteResponse> Update(const Context& ctx, const Uuid& id,
                                            const UpdateDispositionRouteRequest& req) const override;
    Result<ListDispositionRoutesResponse> ListByFromDept(const Context& ctx) const override;
    Status SetActive(const Context& ctx, const Uuid& id, bool active) const override;

private:
    // Held by reference, so the repository must outlive this service.
    const DispositionRouteRepository& repo_;
};

}  // namespace kelvora
