#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/disposition_route.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table disposition_routes. Errors are the database's, unwrapped.
class DispositionRouteRepository {
public:
    virtual ~DispositionRouteRepository() = default;

    // Inserts the route; an unset is_active takes the column default. The stored row is read back into it.
    virtual Status Create(const Context& ctx, DispositionRoute& route) const = 0;
    // The route with both departments, or "record not found".
    virtual Result<DispositionRoute> Get(const Context& ctx, const Uuid& id) const = 0;
    // Writes the record's columns and updated_at (given back into the record); no row is no error.
    virtual Status Update(const Context& ctx, DispositionRoute& route) const = 0;
    // Routes leaving the department, active or not, ordered by target department, with both departments.
    virtual Result<std::vector<DispositionRoute>> ListByFromDept(const Context& ctx,
                                                                 const Uuid& department_id) const = 0;
    // Writes is_active and updated_at; no row is no error.
    virtual Status SetActive(const Context& ctx, const Uuid& id, bool active) const = 0;
};

class DispositionRouteRepositoryImpl final : public DispositionRouteRepository {
public:
    explicit DispositionRouteRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, DispositionRoute& route) const override;
    Result<DispositionRoute> Get(const Context& ctx, const Uuid& id) const override;
    Status Update(const Context& ctx, DispositionRoute& route) const override;
    Result<std::vector<DispositionRoute>> ListByFromDept(const Context& ctx, const Uuid& department_id) const override;
    Status SetActive(const Context& ctx, const Uuid& id, bool active) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
