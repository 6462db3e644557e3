#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/disposition_route.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table disposition_routes. Takes part in a transaction the context carries. Errors are the database's, unwrapped.
class DispositionRouteRepository {
public:
    explicit DispositionRouteRepository(DbExecutor db) : db_(db) {}
    virtual ~DispositionRouteRepository() = default;

    // Inserts the route; an unset is_active takes the column default. The stored row is read back into it.
    virtual Status Create(const Context& ctx, DispositionRoute& route) const;
    // The route with both departments, or "record not found".
    virtual Result<DispositionRoute> Get(const Context& ctx, const Uuid& id) const;
    // Writes the record's columns and updated_at (given back into the record); no row is no error.
    virtual Status Update(const Context& ctx, DispositionRoute& route) const;
    // Routes leaving the department, active or not, ordered by target department, with both departments.
    virtual Result<std::vector<DispositionRoute>> ListByFromDept(const Context& ctx, const Uuid& department_id) const;
    // Writes is_active and updated_at; no row is no error.
    virtual Status SetActive(const Context& ctx, const Uuid& id, bool active) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
